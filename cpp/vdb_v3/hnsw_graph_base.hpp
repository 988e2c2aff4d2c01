#pragma once

// What the mutable and the read-only graphs share: the record layout, vector
// access, and the k-nearest search. The level-0 record of an id is
//   u16 link count, u8 flags (bit 0 = deleted), u8 0,
//   links_level0 × u32 neighbour ids, i64 label,
// and each upper list is u16 count, two zero bytes, links_per_level × u32 ids.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "vdb_v3/data_source.hpp"
#include "vdb_v3/ihnsw.hpp"
#include "vdb_v3/space.hpp"
#include "vdb_v3/visited_pool.hpp"

namespace vdb_v3::impl {

// Record geometry derived from M: level 0 holds 2M links, upper levels M.
struct hnsw_geometry {
    std::uint64_t links_per_level = 0;
    std::uint64_t links_level0 = 0;
    std::uint64_t record_size = 0;
    std::uint64_t label_position = 0;
    std::uint64_t upper_list_size = 0;

    static hnsw_geometry of_links(std::uint64_t links_per_level, std::uint64_t links_level0) noexcept
    {
        return {links_per_level, links_level0, 4 * links_level0 + 12, 4 * links_level0 + 4, 4 * links_per_level + 4};
    }
};

inline std::uint16_t list_count(const std::uint8_t* list) noexcept
{
    std::uint16_t count;
    std::memcpy(&count, list, sizeof count);
    return count;
}

inline const std::uint32_t* list_ids(const std::uint8_t* list) noexcept
{
    return reinterpret_cast<const std::uint32_t*>(list + 4);
}

// Searches read lists while inserts rewrite them, without a lock: every
// store into a list that a search may read is atomic, the ids first and the
// count last. A search may see a list mid-rewrite, so each id is stored with
// release and loaded with acquire order: whichever store a search sees, it
// also sees everything the storing thread knew of that element (its record,
// label, level and upper lists), which was written before the element was
// first linked. On x86 these orders cost nothing over plain moves.
inline std::uint16_t load_count(const std::uint8_t* list) noexcept
{
    return __atomic_load_n(reinterpret_cast<const std::uint16_t*>(list), __ATOMIC_ACQUIRE);
}

inline std::uint32_t load_id(const std::uint8_t* list, std::size_t i) noexcept
{
    return __atomic_load_n(list_ids(list) + i, __ATOMIC_ACQUIRE);
}

inline void store_id(std::uint8_t* list, std::size_t i, std::uint32_t id) noexcept
{
    __atomic_store_n(reinterpret_cast<std::uint32_t*>(list + 4) + i, id, __ATOMIC_RELEASE);
}

inline void store_count(std::uint8_t* list, std::uint16_t count) noexcept
{
    __atomic_store_n(reinterpret_cast<std::uint16_t*>(list), count, __ATOMIC_RELEASE);
}

class hnsw_graph_base : public ihnsw<float> {
public:
    void assignEf(std::uint64_t ef) override { ef_ = ef; }
    const float* getVector(std::uint32_t id) const override { return vector_of(id); }
    std::uint64_t getCapacity() const override { return capacity_; }
    const std::uint8_t* level0Record(std::uint32_t id) const override { return record(id); }
    const std::uint8_t* upperList(std::uint32_t id, int level) const override { return upper(id, level); }
    const std::uint8_t* linkList(std::uint32_t id, int level) const override { return list(id, level); }
    bool isDeleted(std::uint32_t id) const override { return deleted(id); }
    std::uint16_t linkCount(const std::uint8_t* list) const override { return list_count(list); }
    std::int64_t getLabel(std::uint32_t id) const override { return label_of(id); }
    std::uint64_t getElementCount() const override { return element_count_.load(std::memory_order_acquire); }
    result_heap filteredSearch(const float* query, std::int64_t k, const filter_function* filter) const override;

    std::uint64_t ef() const noexcept { return ef_; }
    std::uint64_t M() const noexcept { return M_; }
    std::uint64_t ef_construction() const noexcept { return ef_construction_; }
    const hnsw_geometry& geometry() const noexcept { return geometry_; }
    const std::string& space_name() const noexcept { return space_name_; }
    // (top_level, entry_point), read together.
    std::pair<int, std::int32_t> top() const;

protected:
    hnsw_graph_base(const space<float>& space, const data_source<float>& source);

    const std::uint8_t* record(std::uint32_t id) const noexcept { return level0_ + id * geometry_.record_size; }
    const std::uint8_t* upper(std::uint32_t id, int level) const noexcept
    {
        return upper_[id] + static_cast<std::uint64_t>(level - 1) * geometry_.upper_list_size;
    }
    const std::uint8_t* list(std::uint32_t id, int level) const noexcept
    {
        return level == 0 ? record(id) : upper(id, level);
    }
    // The deleted mark is set and cleared by maintenance while searches read
    // it, so it is read and written atomically.
    bool deleted(std::uint32_t id) const noexcept
    {
        return (__atomic_load_n(record(id) + 2, __ATOMIC_RELAXED) & 1) != 0;
    }
    std::int64_t label_of(std::uint32_t id) const noexcept
    {
        std::int64_t label;
        std::memcpy(&label, record(id) + geometry_.label_position, sizeof label);
        return label;
    }
    const float* vector_of(std::uint32_t id) const
    {
        if (id < contiguous_count_) {
            return contiguous_ + static_cast<std::uint64_t>(id) * static_cast<std::uint64_t>(dimension_);
        }
        return source_->vector_data(row_offset_ + id);
    }
    float distance(const float* a, const float* b) const noexcept { return kernel_(a, b, dimension_); }
    // out[i] = distance(query, vector of ids[i]) for i < count.
    void distances(const float* query, const std::uint32_t* ids, std::size_t count, float* out) const;

    // Rebinds the vector access after the capacity or row offset changed.
    void bind_vectors();

    // Whether any element may carry the deleted mark; searches skip reading
    // the marks while none does.
    virtual bool may_hold_deleted() const noexcept = 0;

    // The steps of a search, in the order it takes them (defined beside it).
    class neighbour_lists;
    class search_filter;
    using scored_queue = std::priority_queue<std::pair<float, std::uint32_t>>;
    // The greedy descent from the entry point through the levels above 0:
    // the element reached and its distance.
    std::pair<std::uint32_t, float> descend_upper_levels(const float* query, int top_level, std::uint32_t entry,
                                                         neighbour_lists& lists) const;
    // The best-first walk of level 0 from `start`: up to `ef` admitted
    // elements, the farthest on top.
    scored_queue search_level0(const float* query, std::uint64_t ef, std::uint32_t start, float start_distance,
                               const search_filter& filter, neighbour_lists& lists) const;

    std::uint64_t capacity_ = 0;
    std::atomic<std::uint64_t> element_count_{0};
    std::uint64_t M_ = 0;
    std::uint64_t ef_construction_ = 0;
    std::uint64_t ef_ = 10;
    double level_factor_ = 0;
    hnsw_geometry geometry_;
    // Guards top_level_ and entry_point_.
    mutable std::mutex top_lock_;
    int top_level_ = -1;
    std::int32_t entry_point_ = -1;
    std::unique_ptr<visited_pool> visited_;

    const std::uint8_t* level0_ = nullptr;
    // Start of each id's upper lists; null for an element of level 0.
    std::vector<const std::uint8_t*> upper_;

    const space<float>* space_;
    const data_source<float>* source_;
    distance_kernel kernel_;
    distance_kernel4 kernel4_ = nullptr;
    std::int32_t dimension_;
    std::string space_name_;
    // Whether every element's stored label equals its id, so that a
    // filtered search need not read labels out of the records.
    bool labels_are_ids_ = false;
    std::uint64_t row_offset_ = 0;
    const float* contiguous_ = nullptr;
    std::uint64_t contiguous_count_ = 0;
};

} // namespace vdb_v3::impl
