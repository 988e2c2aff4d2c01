#pragma once

// The in-memory HNSW graph: built over a vector source with worker threads,
// maintained by adding and marking rows, and written in the stored layout.
//
// Threads: any number of threads may insert at once, each holding the label
// lock of its label (`addPoints` and the build do this), and searches may run
// alongside. `addPoints`, `removePoints` and `writeGraph` are not run
// concurrently with each other on one graph.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "vdb_v3/hnsw_graph_base.hpp"

namespace vdb_v3::impl {

struct hnsw_build_options {
    // Worker threads of the build and of addPoints; 0 = hardware threads.
    std::uint64_t threads = 0;
    // Where progress lines go; null prints nothing.
    std::ostream* progress = nullptr;
};

class mutable_hnsw final : public hnsw_graph_base {
public:
    // Builds a graph of `capacity` elements over rows 0 … capacity − 1 of
    // `source` before returning. M below 2 is refused.
    mutable_hnsw(const space<float>& space, const data_source<float>& source, std::string progress_label,
                 std::uint64_t capacity, std::uint64_t M, std::uint64_t ef_construction,
                 hnsw_build_options options = default_options());

    // A graph equal to the stored one (`bytes` are validated first).
    static std::unique_ptr<mutable_hnsw> from_buffer(std::span<const std::uint8_t> bytes, const space<float>& space,
                                                     const data_source<float>& source,
                                                     hnsw_build_options options = default_options());

    ~mutable_hnsw() override;

    // Inserts (or re-links) the element of `label` with vector `vector`. The
    // caller holds label_lock(label).
    void insertPoint(const float* vector, std::uint64_t label);
    // Inserts or re-links each row, growing the capacity first; the first
    // failure is rethrown once every row was tried.
    void addPoints(const std::vector<std::uint64_t>& rows);
    // Marks each row deleted; the first failure is rethrown once every row
    // was tried.
    void removePoints(const std::vector<std::uint64_t>& rows);
    void writeGraph(std::ostream& out) const override;

    std::mutex& label_lock(std::uint64_t label) { return label_locks_[label % label_lock_count]; }
    std::uint64_t deleted_count() const noexcept { return deleted_count_.load(); }
    int level_of(std::uint32_t id) const noexcept { return node_levels_[id]; }

    // Runs fn(i, thread) for i in [begin, end) on `threads` threads sharing
    // one counter (1 = the calling thread, in order). The first failure stops
    // every worker and is rethrown after all have joined.
    static void parallel_for(std::uint64_t begin, std::uint64_t end, std::uint64_t threads,
                             const std::function<void(std::uint64_t, std::uint64_t)>& fn);

    static hnsw_build_options default_options();

private:
    struct stored_tag {};
    mutable_hnsw(stored_tag, const space<float>& space, const data_source<float>& source, hnsw_build_options options);

    using pair_queue = std::priority_queue<std::pair<float, std::uint32_t>>;
    static constexpr std::uint64_t label_lock_count = 65536;

    bool may_hold_deleted() const noexcept override { return deleted_count_.load(std::memory_order_relaxed) != 0; }
    void allocate(std::uint64_t capacity);
    void grow_capacity(std::uint64_t capacity);
    int draw_level();
    std::uint8_t* record_for_writing(std::uint32_t id) noexcept { return records_.data() + id * geometry_.record_size; }
    std::uint8_t* list_for_writing(std::uint32_t id, int level) noexcept;
    std::uint64_t cap_of(int level) const noexcept
    {
        return level == 0 ? geometry_.links_level0 : geometry_.links_per_level;
    }
    float distance_between(std::uint32_t a, std::uint32_t b) const { return distance(vector_of(a), vector_of(b)); }

    std::uint32_t descend(const float* vector, std::uint32_t start, int from_level, int to_level) const;
    pair_queue layer_search(std::uint32_t entry, const float* vector, int level, std::uint32_t exclude) const;
    void prune(pair_queue& top, std::uint64_t limit) const;
    std::uint32_t link_element(std::uint32_t id, const float* vector, pair_queue& top, int level, bool refresh);
    void write_list(std::uint8_t* list, const std::vector<std::uint32_t>& ids);
    void refresh_point(const float* vector, std::uint32_t id);
    void undelete(std::uint32_t id);
    void check_rows(const std::vector<std::uint64_t>& rows) const;
    void print_progress(std::uint64_t done, std::uint64_t total, bool labelled);
    void print_closing(std::chrono::system_clock::time_point start);

    hnsw_build_options options_;
    std::atomic<std::uint64_t> deleted_count_{0};
    std::vector<std::uint8_t> records_;
    std::vector<std::unique_ptr<std::uint8_t[]>> upper_owned_;
    std::vector<int> node_levels_;
    std::unique_ptr<std::mutex[]> link_locks_;
    std::unique_ptr<std::mutex[]> label_locks_;

    // Which ids hold an element (ids are labels), and one past the largest.
    mutable std::mutex label_map_mutex_;
    std::vector<std::uint8_t> present_;
    std::uint64_t id_span_ = 0;

    std::mutex level_rng_mutex_;
    std::minstd_rand0 level_rng_;
    std::mutex deleted_set_mutex_;
    std::unordered_set<std::uint32_t> deleted_set_;

    std::string progress_label_;
    std::mutex progress_mutex_;
};

// The stored graph `bytes` as a mutable graph over `source`.
std::unique_ptr<mutable_hnsw> mutable_from_buffer(std::span<const std::uint8_t> bytes, const space<float>& space,
                                                  const data_source<float>& source);

// "Index Creation Complete in …" for an elapsed time in seconds.
std::string elapsed_time_line(double seconds);

} // namespace vdb_v3::impl
