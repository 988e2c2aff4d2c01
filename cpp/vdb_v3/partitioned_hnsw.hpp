#pragma once

// Several partition graphs acting as one: each partition is a contiguous
// row range with a graph of its own whose labels run from 0 within the
// range. A search asks every partition and merges their answers into
// dataset rows; writing puts every partition into one byte stream.
//
// Each graph is paired with the range it was built for: in the form made
// from loaded graphs graph i belongs to partition entry i, in the form made
// from partition records graph i to record i.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vdb_v3/ihnsw.hpp"

namespace vdb_v3::impl {

struct partition_metadata {
    std::string name;
    std::uint64_t start = 0; // first row
    std::uint64_t end = 0;   // one past the last row
};

struct partition_record {
    std::shared_ptr<ihnsw<float>> graph;
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Rows still to be added to or removed from the partition.
    std::vector<std::int64_t> pending_rows;
};

template <typename T>
class partitioned_hnsw;

template <>
class partitioned_hnsw<float> final : public ihnsw<float> {
public:
    // One loaded graph per partition entry, in entry order.
    partitioned_hnsw(std::vector<std::shared_ptr<ihnsw<float>>> graphs, std::vector<partition_metadata> partitions);
    // The graphs of the records, in record order, next to every entry.
    partitioned_hnsw(std::vector<partition_record> records, std::vector<partition_metadata> partitions);

    void assignEf(std::uint64_t ef) override;
    // The single-graph accessors have no meaning here: each throws
    // vdb_v3::exception "Not implemented".
    const float* getVector(std::uint32_t id) const override;
    std::uint64_t getCapacity() const override;
    const std::uint8_t* level0Record(std::uint32_t id) const override;
    const std::uint8_t* upperList(std::uint32_t id, int level) const override;
    const std::uint8_t* linkList(std::uint32_t id, int level) const override;
    bool isDeleted(std::uint32_t id) const override;
    std::uint16_t linkCount(const std::uint8_t* list) const override;
    std::int64_t getLabel(std::uint32_t id) const override;
    std::uint64_t getElementCount() const override;

    // u64 entry count, per entry (u64 name length, name, u64 start, u64 end);
    // when there are records: u64 record count and the records the same way;
    // then per graph u64 byte length and the graph's own bytes.
    void writeGraph(std::ostream& out) const override;

    // The k nearest dataset rows over all partitions, farthest on top; ties
    // keep the smaller row. A filter's labels are dataset rows. Partitions
    // are searched on the calling thread, so a search never waits for work
    // queued behind it.
    result_heap filteredSearch(const float* query, std::int64_t k, const filter_function* filter) const override;

    const std::vector<std::shared_ptr<ihnsw<float>>>& graphs() const noexcept { return graphs_; }
    const std::vector<partition_metadata>& partitions() const noexcept { return partitions_; }
    std::vector<partition_metadata>& partitions() noexcept { return partitions_; }
    std::vector<partition_record>& records() noexcept { return records_; }
    const std::vector<partition_record>& records() const noexcept { return records_; }
    // Puts `graph` in place of graph i (and of record i's graph).
    void replace_graph(std::size_t i, std::shared_ptr<ihnsw<float>> graph);

private:
    // The first row of graph i's range and one past its last.
    std::pair<std::uint64_t, std::uint64_t> range_of(std::size_t i) const;

    std::vector<std::shared_ptr<ihnsw<float>>> graphs_;
    std::vector<std::string> names_;
    std::vector<partition_metadata> partitions_;
    std::vector<partition_record> records_;
};

} // namespace vdb_v3::impl
