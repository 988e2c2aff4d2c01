/*
 * Holds an HNSW index in one of three forms and moves it between them: a mutable graph, a
 * read-only graph over stored bytes, or a set of partition graphs. Searches go through the
 * interface the forms share, while adding or removing rows first rebuilds a read-only graph as a
 * mutable one. The graphs refer to spaces and vector sources owned by the index, so those are
 * created first and must live as long as the graphs. Searches and changes end by checking that the
 * sources are unchanged, because their results rest on distances read from them.
 */
#include "vdb_v3/index/hnsw_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "async/bg_queue_promise.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "distance/exceptions.hpp"
#include "nd/kinds/buffer_array.hpp"

namespace vdb_v3 {

namespace {

// The width of one row of `vectors`: the product of a row's extents, 1 for
// an array without rows.
std::int32_t row_width(const nd::array& vectors)
{
    if (vectors.is_null() || vectors.ndim() == 0 || vectors.size() == 0) {
        return 1;
    }
    // An array of shape (1000, 768) has volume 768000 and size 1000, so a row is 768 wide. The
    // test above keeps the divisor from being 0.
    const std::uint64_t width = vectors.volume() / vectors.size();
    // A row takes 4 bytes per element, and its byte size is handled as a signed 32-bit number; a
    // quarter of the maximum keeps that size in range.
    if (width > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
        throw exception("Vectors of " + std::to_string(width) + " elements are too long for an index");
    }
    return static_cast<std::int32_t>(width);
}

std::uint64_t rows_of(const space<float>& space, const data_source<float>& source)
{
    const auto bytes = static_cast<std::uint64_t>(space.data_size());
    // Counts whole rows by bytes: a source of 6144 bytes with rows of 768 floats, 3072 bytes each,
    // holds 2.
    return bytes == 0 ? 0 : source.byte_size() / bytes;
}

nd::array float_array(const std::vector<float>& values)
{
    std::string bytes(values.size() * sizeof(float), '\0');
    // data() of an empty vector may be null, which memcpy does not accept even for 0 bytes.
    if (!values.empty()) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return nd::adapt_buffer(base::read_buffer::adopt(std::move(bytes)),
                            icm::shape{static_cast<std::int64_t>(values.size())}, nd::dtype::float32);
}

} // namespace

// Makes the read-only form, a single graph over `stored`. The width is taken from `vectors` before
// the array is moved into the source, and the graph is made last because it refers to both the
// space and the source.
std::shared_ptr<index> hnsw_index::from_buffer(nd::array vectors, const base::read_buffer& stored,
                                               std::int32_t index_kind, std::int32_t distance_type)
{
    if (index_kind != 0) {
        throw invalid_operation("Inverted Index does not support loading from buffer.");
    }
    auto result = std::make_shared<hnsw_index>();
    result->main_space_ = create_space(distance_type, row_width(vectors));
    result->main_source_ = std::make_unique<impl::nd_array_data_source>(std::move(vectors));
    result->graph_ = std::make_unique<impl::hnsw<float>>(stored, *result->main_space_, *result->main_source_,
                                                         rows_of(*result->main_space_, *result->main_source_));
    return result;
}

// Builds a graph only to write it out: space, source and graph are local, and the returned bytes
// are what from_buffer takes later, together with the same vectors.
std::string hnsw_index::build_graph(const nd::array& vectors, const hnsw_index_parameters& parameters)
{
    if (parameters.index_kind != 0) {
        throw invalid_operation("Inverted index does not support building a graph.");
    }
    // Both values are cast to unsigned 64-bit below, where a negative one would turn into a huge
    // count.
    if (parameters.M < 2 || parameters.ef_construction < 0) {
        throw hnsw_error("M must be at least 2 and efConstruction not negative");
    }
    const auto space = create_space(parameters.distance_type, row_width(vectors));
    const impl::nd_array_data_source source(vectors);
    const impl::mutable_hnsw graph(*space, source, "", rows_of(*space, source),
                                   static_cast<std::uint64_t>(parameters.M),
                                   static_cast<std::uint64_t>(parameters.ef_construction));
    std::ostringstream out;
    graph.writeGraph(out);
    return std::move(out).str();
}

// Works in two ways. Without new_rows, each of the first partition_count partitions is loaded from
// its stored graph. With new_rows, only the partitions named there get a graph: known ones are
// loaded with their rows left pending for add_rows or remove_rows, and unknown names become new
// partitions built at once from their vectors.
std::shared_ptr<index> hnsw_index::build(const std::vector<nd::array>& vectors,
                                         const std::vector<base::read_buffer>& stored,
                                         const hnsw_index_parameters& parameters,
                                         std::vector<impl::partition_metadata> partitions, std::int32_t partition_count,
                                         std::vector<partition_rows> new_rows)
{
    if (parameters.index_kind != 0) {
        throw invalid_operation("Inverted index does not support partitioning.");
    }
    if (vectors.empty()) {
        throw exception("A partitioned index needs vectors");
    }
    if (partition_count < 0 || static_cast<std::size_t>(partition_count) > partitions.size()) {
        throw exception(std::to_string(partition_count) + " partitions, but " + std::to_string(partitions.size()) +
                        " partition entries");
    }
    if (parameters.M < 2 || parameters.ef_construction < 0) {
        throw hnsw_error("M must be at least 2 and efConstruction not negative");
    }
    auto result = std::make_shared<hnsw_index>();
    result->partition_count_ = partition_count;
    result->main_space_ = create_space(parameters.distance_type, row_width(vectors.front()));
    // One space and one source are made per graph, not per partition, so with new_rows the number
    // follows its length.
    const std::size_t graphs = new_rows.empty() ? static_cast<std::size_t>(partition_count) : new_rows.size();
    if (vectors.size() < graphs) {
        throw exception(std::to_string(vectors.size()) + " vector arrays for " + std::to_string(graphs) +
                        " partition graphs");
    }
    for (std::size_t i = 0; i < graphs; ++i) {
        result->partition_spaces_.push_back(create_space(parameters.distance_type, row_width(vectors[i])));
        result->partition_sources_.push_back(std::make_unique<impl::nd_array_data_source>(vectors[i]));
    }
    // `entry` selects the partition and its stored bytes, `graph` the space and source. The two
    // differ as soon as a partition without new rows is passed over.
    const auto stored_graph = [&](std::size_t entry, std::size_t graph) {
        if (entry >= stored.size()) {
            throw exception("No stored graph for partition '" + partitions[entry].name + "'");
        }
        const auto& p = partitions[entry];
        return std::make_shared<impl::hnsw<float>>(stored[entry], *result->partition_spaces_[graph],
                                                   *result->partition_sources_[graph], p.end - p.start);
    };

    if (new_rows.empty()) {
        std::vector<std::shared_ptr<impl::ihnsw<float>>> loaded;
        for (std::size_t k = 0; k < static_cast<std::size_t>(partition_count); ++k) {
            loaded.push_back(stored_graph(k, k));
        }
        // Entries past partition_count have no loaded graph, so they are dropped to keep graphs
        // and entries in step.
        partitions.resize(static_cast<std::size_t>(partition_count));
        result->partitions_ = partitions;
        result->graph_ = std::make_unique<impl::partitioned_hnsw<float>>(std::move(loaded), std::move(partitions));
        return result;
    }

    std::vector<impl::partition_record> records;
    // `next` hands out graph slots: first to known partitions in partition order, then to new
    // names in new_rows order. With partitions A, B, C and new rows for C, D, A, the slots are A =
    // 0, C = 1, D = 2, and `vectors` must come in that order.
    std::size_t next = 0;
    std::vector<bool> known(new_rows.size(), false);
    for (std::size_t k = 0; k < static_cast<std::size_t>(partition_count); ++k) {
        const auto& entry = partitions[k];
        const auto named = std::find_if(new_rows.begin(), new_rows.end(),
                                        [&](const partition_rows& r) { return r.name == entry.name; });
        // A partition without new rows gets no record and no graph here, though its entry stays in
        // `partitions`.
        if (named == new_rows.end()) {
            continue;
        }
        known[static_cast<std::size_t>(named - new_rows.begin())] = true;
        impl::partition_record record{stored_graph(k, next++), entry.name, entry.start, entry.end, named->rows};
        if (!named->rows.empty()) {
            const std::int64_t smallest = *std::min_element(named->rows.begin(), named->rows.end());
            // Rows that all lie at or past the end extend the partition: for the range 0 to 100,
            // rows 100 to 104 move the end to 105. Rows starting below the end leave it alone. The
            // sign is tested first, since a negative row cast to unsigned would pass as a very
            // large one.
            if (smallest >= 0 && static_cast<std::uint64_t>(smallest) >= entry.end) {
                record.end += named->rows.size();
            }
        }
        records.push_back(std::move(record));
    }
    for (std::size_t i = 0; i < new_rows.size(); ++i) {
        if (known[i]) {
            continue;
        }
        const auto& rows = new_rows[i].rows;
        // A new partition starts at its smallest row and spans as many rows as it was given, so 50
        // rows from 200 on cover 200 up to but not including 250. This takes the rows to be
        // consecutive. Without rows the range is empty and starts at 0.
        const std::int64_t first = rows.empty() ? 0 : *std::min_element(rows.begin(), rows.end());
        if (first < 0) {
            throw exception("Row " + std::to_string(first) + " cannot be indexed");
        }
        const auto start = static_cast<std::uint64_t>(first);
        partitions.push_back({new_rows[i].name, start, start + rows.size()});
        const std::size_t graph = next++;
        // This graph is mutable from the start, and by that add_rows later knows to pass it over:
        // its rows are already in it.
        auto built = std::make_shared<impl::mutable_hnsw>(
            *result->partition_spaces_[graph], *result->partition_sources_[graph], new_rows[i].name, rows.size(),
            static_cast<std::uint64_t>(parameters.M), static_cast<std::uint64_t>(parameters.ef_construction));
        records.push_back({std::move(built), new_rows[i].name, start, start + rows.size(), rows});
    }
    result->partition_count_ = static_cast<std::int32_t>(partitions.size());
    // Copied before the next line moves the same vector into the partitioned graph.
    result->partitions_ = partitions;
    result->graph_ = std::make_unique<impl::partitioned_hnsw<float>>(std::move(records), std::move(partitions));
    return result;
}

// Gives the current form behind the shared interface. The reference lasts only until graph_ is
// assigned again, as make_mutable does.
impl::ihnsw<float>& hnsw_index::graph() const
{
    return std::visit([](const auto& g) -> impl::ihnsw<float>& { return *g; }, graph_);
}

const impl::partitioned_hnsw<float>* hnsw_index::partitioned() const
{
    const auto* p = std::get_if<2>(&graph_);
    return p ? p->get() : nullptr;
}

std::int32_t hnsw_index::dimensions() const
{
    return main_space_->data_size() / 4;
}

// Reads the search breadth "ef" and passes it to the current graph. A missing key, another JSON
// type or a value out of range leaves ef at 0, which ends in the warning and keeps the breadth
// used so far.
void hnsw_index::set_search_params(const icm::const_json& params)
{
    std::int64_t ef = 0;
    if (params.is_object() && params.contains("ef")) {
        const icm::const_json value = params["ef"];
        if (value.is_int64() || value.is_uint64() || value.is_int() || value.is_uint()) {
            // An integer keeps its low 32 bits, read as signed.
            const auto bits = value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64());
            // For example, 4294967346 is 2^32 + 50 and becomes 50, while 4294967295 becomes -1 and
            // is refused below.
            ef = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
        } else if (value.is_double()) {
            const double d = std::trunc(value.get_double());
            // 99.7 was cut to 99 and is taken, 0.5 was cut to 0 and is refused. NaN fails the
            // first comparison and also ends as 0, so the cast is never made on a value it cannot
            // represent.
            ef = d >= 1 && d <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int64_t>(d) : 0;
        }
    }
    // A breadth below 1 has no search behaviour; it is refused like a
    // missing one.
    if (ef < 1) {
        base::logger_registry::log(base::log_level::warning, base::logger_names::index, "ef param is not passed.");
        return;
    }
    graph().assignEf(static_cast<std::uint64_t>(ef));
}

void hnsw_index::require_sources_unchanged() const
{
    // A single graph uses main_source_ and a partitioned one partition_sources_; the other is null
    // or empty, so both can be checked without asking for the form.
    if (main_source_) {
        main_source_->require_unchanged();
    }
    for (const auto& source : partition_sources_) {
        source->require_unchanged();
    }
}

async::promise<query_core::query_result> hnsw_index::search_knn(const nd::array& query, std::int32_t k,
                                                                std::shared_ptr<const icm::roaring> filter)
{
    // The task on the background queue holds this pointer, so the index, its sources and its graph
    // outlive the caller's reference. It requires the index to be owned by a shared_ptr.
    auto self = shared_from_this();
    if (k < 0) {
        throw exception("k must not be negative, got " + std::to_string(k));
    }
    // Checked before the task starts, so a bad query throws at the call itself. The graph reads as
    // many floats as the index has dimensions and has no length to compare with, so the volume
    // must match exactly.
    if (query.is_null() || query.dtype() != nd::dtype::float32 ||
        query.volume() != static_cast<std::uint64_t>(dimensions())) {
        throw exception("The query must be " + std::to_string(dimensions()) + " float32 values");
    }
    return async::run_on_bg_queue(async::general_bg_queue(), [self, query, k, filter]() {
        // Stays null when no filter was given, which the search takes as all rows being allowed.
        std::unique_ptr<pre_conditional_filter> rows;
        if (filter) {
            // A filter that selects no row returns no row.
            if (filter->empty()) {
                return query_core::query_result{float_array({}), icm::index_mapping_t<long>::list(icm::vector<long>())};
            }
            std::vector<std::int64_t> allowed;
            for (const std::uint64_t row : *filter) {
                allowed.push_back(static_cast<std::int64_t>(row));
            }
            rows = std::make_unique<pre_conditional_filter>(std::move(allowed));
        }
        auto heap = self->graph().filteredSearch(query.typed_data<float>().data(), k, rows.get());
        // The rows may be a cache file mapped whole: a cut under it reads as
        // zeros, so the search's answer stands only while the file is as it
        // was mapped.
        self->require_sources_unchanged();
        icm::vector<long> labels;
        std::vector<float> distances;
        // The heap has the farthest row on top, so the answer lists the farthest first and the
        // nearest last. Callers that want the best row first must reorder it, as best_first in the
        // index holder does.
        for (; !heap.empty(); heap.pop()) {
            labels.push_back(static_cast<long>(heap.top().second));
            distances.push_back(heap.top().first);
        }
        return query_core::query_result{float_array(distances), icm::index_mapping_t<long>::list(std::move(labels))};
    });
}

async::promise<std::vector<icm::roaring>> hnsw_index::search_inverted_index(std::vector<std::vector<std::string>>,
                                                                            const query_core::text_search_info&)
{
    throw exception("search_inverted_index not implemented.");
}

// Turns row numbers of the column into ids within one graph: with a start of 200, row 203 becomes
// 3. A row below the start is refused, since the difference would wrap to a huge unsigned id.
std::vector<std::uint64_t> hnsw_index::as_rows(const std::vector<std::int64_t>& rows, std::int64_t start) const
{
    std::vector<std::uint64_t> result;
    result.reserve(rows.size());
    for (const std::int64_t row : rows) {
        if (row < start) {
            throw exception("Row " + std::to_string(row) + " lies before its partition");
        }
        result.push_back(static_cast<std::uint64_t>(row - start));
    }
    return result;
}

// Replaces a read-only graph by a mutable one over the same space and source; the other two forms
// are left as they are. The conversion is finished before graph_ is assigned, because the
// assignment destroys the graph whose stored bytes are being read. If the conversion throws, the
// old graph stays in place.
void hnsw_index::make_mutable()
{
    if (auto* stored = std::get_if<1>(&graph_)) {
        const auto& bytes = (*stored)->stored_bytes();
        auto converted = impl::mutable_from_buffer({bytes.data(), bytes.size()}, *main_space_, *main_source_);
        graph_ = std::move(converted);
    }
}

// Converts the graph of record i, or returns null when it is not a read-only one. Record, space
// and source share the index i because build fills them in the same slot order.
std::shared_ptr<impl::mutable_hnsw> hnsw_index::mutable_partition(std::size_t i) const
{
    const auto& record = std::get<2>(graph_)->records()[i];
    const auto* stored = dynamic_cast<const impl::hnsw<float>*>(record.graph.get());
    if (!stored) {
        return nullptr;
    }
    const auto& bytes = stored->stored_bytes();
    return impl::mutable_from_buffer({bytes.data(), bytes.size()}, *partition_spaces_[i], *partition_sources_[i]);
}

// A single graph takes `rows` directly, its ids being the row numbers. In the partitioned form the
// rows to add are those build left in each record's pending_rows, shifted by the record's start.
void hnsw_index::add_rows(const std::vector<std::int64_t>& rows)
{
    if (partition_count_ < 2 && !partitioned()) {
        make_mutable();
        std::get<0>(graph_)->addPoints(as_rows(rows, 0));
        // The new links were chosen by distances between rows read from the
        // sources: they stand only while a mapped file under them is as it
        // was, and are never written out otherwise.
        require_sources_unchanged();
        return;
    }
    auto& form = *std::get<2>(graph_);
    auto& records = form.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto converted = mutable_partition(i);
        if (!converted) {
            continue;
        }
        converted->addPoints(as_rows(records[i].pending_rows, static_cast<std::int64_t>(records[i].start)));
        // The graph is swapped in after its points are added, so if addPoints throws, this record
        // keeps its former graph.
        form.replace_graph(i, std::move(converted));
    }
    require_sources_unchanged();
}

void hnsw_index::remove_rows(const std::vector<std::int64_t>& rows)
{
    if (partition_count_ < 2 && !partitioned()) {
        make_mutable();
        std::get<0>(graph_)->removePoints(as_rows(rows, 0));
        // Links are mended around the removed rows by their distances.
        require_sources_unchanged();
        return;
    }
    auto& form = *std::get<2>(graph_);
    auto& records = form.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto converted = mutable_partition(i);
        if (!converted) {
            continue;
        }
        converted->removePoints(as_rows(records[i].pending_rows, static_cast<std::int64_t>(records[i].start)));
        form.replace_graph(i, std::move(converted));
        auto& entries = form.partitions();
        // Entries are looked up by name, not by i: build leaves partitions without new rows out of
        // the records, so the two lists can differ in length and order.
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const impl::partition_metadata& p) { return p.name == records[i].name; });
        if (entry == entries.end()) {
            throw exception("Partition not found");
        }
        entry->end = records[i].end - std::min<std::uint64_t>(records[i].end, rows.size());
    }
    require_sources_unchanged();
}

std::string hnsw_index::serialize()
{
    std::ostringstream out;
    if (!partitioned()) {
        // Converting here changes the index itself, not a copy: after a call a formerly read-only
        // graph stays mutable. The partitioned form is written as it stands.
        make_mutable();
    }
    graph().writeGraph(out);
    std::string bytes = std::move(out).str();
    base::logger_registry::log(base::log_level::debug, base::logger_names::index, "index serialized {} bytes",
                               bytes.size());
    return bytes;
}

} // namespace vdb_v3
