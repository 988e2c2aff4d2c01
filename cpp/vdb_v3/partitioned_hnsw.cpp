/*
 * Makes several partition graphs answer as one index by translating between dataset rows and the
 * labels inside each partition. A search shifts the filter down into a partition's labels, asks
 * its graph, shifts the answers back up and keeps the best k in one heap. The range used for the
 * shift comes from range_of, which reads the records when there are some and the partition entries
 * otherwise. Writing puts the entries, the records and then the graphs into one stream.
 */
#include "vdb_v3/partitioned_hnsw.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "distance/exceptions.hpp"

namespace vdb_v3::impl {

namespace {

// Being noreturn lets the accessors below have a return type but no return statement.
[[noreturn]] void not_implemented()
{
    throw exception("Not implemented");
}

// Writes the eight bytes as they lie in memory, so the stream has the byte order of the machine.
void put_u64(std::ostream& out, std::uint64_t value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// A name of n bytes makes an entry of 24 + n bytes: "ab" takes 8 + 2 + 8 + 8 = 26.
void put_entry(std::ostream& out, const std::string& name, std::uint64_t start, std::uint64_t end)
{
    put_u64(out, name.size());
    out.write(name.data(), static_cast<std::streamsize>(name.size()));
    put_u64(out, start);
    put_u64(out, end);
}

// A filter over dataset rows seen from one partition: label l is row
// start + l.
class shifted_filter final : public filter_function {
public:
    // Keeps a reference, so the wrapped filter must outlive this one. With start 100, label 4 asks
    // the wrapped filter about row 104.
    shifted_filter(const filter_function& rows, std::uint64_t start) : rows_(rows), start_(start) {}
    bool accepts(std::int64_t label) const override { return rows_.accepts(label + static_cast<std::int64_t>(start_)); }

private:
    const filter_function& rows_;
    std::uint64_t start_;
};

} // namespace

partitioned_hnsw<float>::partitioned_hnsw(std::vector<std::shared_ptr<ihnsw<float>>> graphs,
                                          std::vector<partition_metadata> partitions)
    : graphs_(std::move(graphs))
    , partitions_(std::move(partitions))
{
    // Checks the members because the parameters have been moved from. Equal sizes are what lets
    // range_of use a graph's index on partitions_.
    if (graphs_.size() != partitions_.size()) {
        throw exception(std::to_string(graphs_.size()) + " partition graphs for " + std::to_string(partitions_.size()) +
                        " partitions");
    }
    for (const auto& p : partitions_) {
        names_.push_back(p.name);
    }
}

partitioned_hnsw<float>::partitioned_hnsw(std::vector<partition_record> records,
                                          std::vector<partition_metadata> partitions)
    : partitions_(std::move(partitions))
    , records_(std::move(records))
{
    // The graphs are shared with the records, not copied. The entries may differ in number from
    // the records, since ranges come from the records in this form.
    for (const auto& r : records_) {
        graphs_.push_back(r.graph);
    }
    for (const auto& p : partitions_) {
        names_.push_back(p.name);
    }
}

// Does no bounds check: i must be the index of a graph. Taking the range from the wrong list would
// shift labels to the wrong rows.
std::pair<std::uint64_t, std::uint64_t> partitioned_hnsw<float>::range_of(std::size_t i) const
{
    if (!records_.empty()) {
        return {records_[i].start, records_[i].end};
    }
    return {partitions_[i].start, partitions_[i].end};
}

void partitioned_hnsw<float>::replace_graph(std::size_t i, std::shared_ptr<ihnsw<float>> graph)
{
    // In the form made from loaded graphs there are no records, and only graphs_ changes. The
    // record takes a copy of the pointer first, because the last line moves it away. An index past
    // graphs_ makes at() throw std::out_of_range.
    if (i < records_.size()) {
        records_[i].graph = graph;
    }
    graphs_.at(i) = std::move(graph);
}

void partitioned_hnsw<float>::assignEf(std::uint64_t ef)
{
    // Every graph gets the full value; it is not divided among the partitions.
    for (const auto& graph : graphs_) {
        graph->assignEf(ef);
    }
}

const float* partitioned_hnsw<float>::getVector(std::uint32_t) const
{
    not_implemented();
}
std::uint64_t partitioned_hnsw<float>::getCapacity() const
{
    not_implemented();
}
const std::uint8_t* partitioned_hnsw<float>::level0Record(std::uint32_t) const
{
    not_implemented();
}
const std::uint8_t* partitioned_hnsw<float>::upperList(std::uint32_t, int) const
{
    not_implemented();
}
const std::uint8_t* partitioned_hnsw<float>::linkList(std::uint32_t, int) const
{
    not_implemented();
}
bool partitioned_hnsw<float>::isDeleted(std::uint32_t) const
{
    not_implemented();
}
std::uint16_t partitioned_hnsw<float>::linkCount(const std::uint8_t*) const
{
    not_implemented();
}
std::int64_t partitioned_hnsw<float>::getLabel(std::uint32_t) const
{
    not_implemented();
}
std::uint64_t partitioned_hnsw<float>::getElementCount() const
{
    not_implemented();
}

void partitioned_hnsw<float>::writeGraph(std::ostream& out) const
{
    // Every graph is written to its own stream first, so that a graph that
    // cannot be written fails before any byte of the stream.
    std::vector<std::string> written;
    for (const auto& graph : graphs_) {
        std::ostringstream bytes;
        graph->writeGraph(bytes);
        written.push_back(std::move(bytes).str());
    }
    put_u64(out, partitions_.size());
    for (const auto& p : partitions_) {
        put_entry(out, p.name, p.start, p.end);
    }
    // Without records the whole block is left out, with no zero count in its place.
    if (!records_.empty()) {
        put_u64(out, records_.size());
        for (const auto& r : records_) {
            put_entry(out, r.name, r.start, r.end);
        }
    }
    // The length before each graph lets a reader cut the graphs apart without understanding their
    // contents.
    for (const auto& bytes : written) {
        put_u64(out, bytes.size());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

result_heap partitioned_hnsw<float>::filteredSearch(const float* query, std::int64_t k,
                                                    const filter_function* filter) const
{
    result_heap merged;
    if (k <= 0) {
        return merged;
    }
    // Null for a null filter as well as for a filter of another kind, so the branches below test
    // both pointers.
    const auto* listed = dynamic_cast<const pre_conditional_filter*>(filter);
    for (std::size_t i = 0; i < graphs_.size(); ++i) {
        const auto [start, end] = range_of(i);
        result_heap answer;
        if (listed) {
            // The listed rows of this range, as labels of the partition.
            const auto& rows = listed->labels();
            // The binary searches need the listed rows in ascending order. For rows 3, 12, 17, 25
            // and the range 10 to 20, first points at 12 and last at 25, which gives the labels 2
            // and 7.
            const auto first = std::lower_bound(rows.begin(), rows.end(), static_cast<std::int64_t>(start));
            const auto last = std::lower_bound(first, rows.end(), static_cast<std::int64_t>(end));
            std::vector<std::int64_t> labels;
            labels.reserve(static_cast<std::size_t>(last - first));
            for (auto row = first; row != last; ++row) {
                labels.push_back(*row - static_cast<std::int64_t>(start));
            }
            // No listed row lies in this partition, so its graph need not be searched.
            if (labels.empty()) {
                continue;
            }
            const pre_conditional_filter partition_filter(std::move(labels));
            // Each graph is asked for the full k, since all of the nearest rows may lie in one
            // partition.
            answer = graphs_[i]->filteredSearch(query, k, &partition_filter);
        } else if (filter) {
            const shifted_filter partition_filter(*filter, start);
            answer = graphs_[i]->filteredSearch(query, k, &partition_filter);
        } else {
            answer = graphs_[i]->filteredSearch(query, k, nullptr);
        }
        // Shifts labels back to rows: label 5 of a partition starting at 100 becomes row 105. The
        // heap holds at most k + 1 items for a moment, and the pop then drops the farthest, so
        // later partitions compete with the best found so far.
        for (; !answer.empty(); answer.pop()) {
            merged.emplace(answer.top().first, answer.top().second + static_cast<std::int64_t>(start));
            if (merged.size() > static_cast<std::size_t>(k)) {
                merged.pop();
            }
        }
    }
    return merged;
}

} // namespace vdb_v3::impl
