#pragma once

// The one interface of the three graph forms of the HNSW index: mutable
// (built and maintained in memory, the only single graph that can be
// written), read-only (a view over stored bytes) and partitioned.
//
// Internal ids are unsigned 32-bit and equal the element's label, a row
// number within the graph below `getCapacity()`.

#include <cstdint>
#include <ostream>
#include <queue>
#include <utility>
#include <vector>

#include "vdb_v3/filter.hpp"

namespace vdb_v3::impl {

// Search results: (distance, label), farthest on top.
using result_heap = std::priority_queue<std::pair<float, std::int64_t>>;

template <typename T>
class ihnsw {
public:
    virtual ~ihnsw() = default;
    virtual void assignEf(std::uint64_t ef) = 0;
    virtual const T* getVector(std::uint32_t id) const = 0;
    virtual std::uint64_t getCapacity() const = 0;
    virtual const std::uint8_t* level0Record(std::uint32_t id) const = 0;
    virtual const std::uint8_t* upperList(std::uint32_t id, int level) const = 0;
    virtual const std::uint8_t* linkList(std::uint32_t id, int level) const = 0;
    virtual bool isDeleted(std::uint32_t id) const = 0;
    virtual std::uint16_t linkCount(const std::uint8_t* list) const = 0;
    virtual std::int64_t getLabel(std::uint32_t id) const = 0;
    virtual std::uint64_t getElementCount() const = 0;
    virtual void writeGraph(std::ostream& out) const = 0;
    // At most k (distance, label) pairs, nearest first out of the heap last.
    // `filter` may be null. Safe to call from many threads at once.
    virtual result_heap filteredSearch(const T* query, std::int64_t k, const filter_function* filter) const = 0;
};

} // namespace vdb_v3::impl
