#pragma once

// The merge of one batch's sorted chunk caches in parts that run side by
// side on the query's workers, for keys that are copied out (numbers and
// packed keys). Merging pairwise leaves the last merge, and the last append
// of every record, to one thread: for a million rows that one thread's work
// was most of the query. Here the merged order is cut into parts of about
// equal size at sampled keys, each part is merged on its own, and the
// records are moved into the merged list in parts as well, in the merged
// order, so that the positions of the merged cache are 0, 1, 2, ...
//
// The order is the stable one `merge_caches` gives: by key, a tie listing
// the earlier chunk's rows first and, within a chunk, keeping the chunk's
// order. Every step writes only its own part of the merged lists and reads
// only the chunks' records and positions, which no step changes until every
// merge has ended; the record moves come after.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/container_fwd.hpp>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "sqx/flow/cache_merges.hpp"
#include "sqx/flow/fault_in_pages.hpp"
#include "sqx/flow/query_result_cache.hpp"

namespace sqx::impl {

// Below this many rows a part costs more to hand to a worker than to merge
// where it is.
inline constexpr std::size_t min_merge_part_rows = 32768;

// Keys sampled from each chunk per part: enough that the parts' sizes stay
// within a few percent of each other.
inline constexpr std::size_t merge_samples_per_part = 16;

// Between the merge and the record moves, a merged position names its
// record by chunk (the high bits) and index in the chunk (the low ones):
// the chunks' record lists are not joined until the moves.
inline constexpr unsigned merge_place_bits = 40;
inline constexpr std::uint64_t merge_place_mask = (std::uint64_t{1} << merge_place_bits) - 1;

// Moves a sorted chunk cache's records into the order of its positions, in
// place, so that its positions become 0, 1, 2, ...: a merge in parts then
// reads each chunk's records front to back, where it would reach all over
// them. Each cycle of the permutation is followed once, and the positions
// mark the records already in place. The positions must name every record
// once, as a chunk's sorted positions do.
template <typename R>
void order_records_by_positions(query_result_cache<R>& cache)
{
    auto& records = cache.records;
    auto& positions = cache.positions;
    const std::size_t n = records.size();
    if (positions.size() != n) {
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<std::size_t>(positions[i]) == i) {
            continue;
        }
        R held = std::move(records[i]);
        std::size_t at = i;
        while (true) {
            const auto from = static_cast<std::size_t>(positions[at]);
            positions[at] = static_cast<std::int64_t>(at);
            if (from == i) {
                records[at] = std::move(held);
                break;
            }
            records[at] = std::move(records[from]);
            at = from;
        }
    }
}

// A place in the merged order: entry `index` of chunk `chunk`'s positions.
struct merge_place {
    std::size_t chunk = 0;
    std::size_t index = 0;
};

template <typename R>
struct merge_parts_state {
    std::vector<query_result_cache<R>> chunks;
    // For every part boundary (parts + 1 of them), the index in each chunk's
    // positions where the part after it starts: row b of chunks.size()
    // entries.
    std::vector<std::size_t> cuts;
    std::size_t parts = 0;
    query_result_cache<R> merged;

    std::size_t cut(std::size_t boundary, std::size_t chunk) const noexcept
    {
        return cuts[boundary * chunks.size() + chunk];
    }
};

template <typename V, typename R>
const V& key_at(const std::vector<query_result_cache<R>>& chunks, merge_place at)
{
    const auto& chunk = chunks[at.chunk];
    return std::get<V>(chunk.records[static_cast<std::size_t>(chunk.positions[at.index])].value);
}

// The strict order of places in the merged order.
template <typename V, typename R>
bool place_before(const std::vector<query_result_cache<R>>& chunks, merge_place a, merge_place b)
{
    const V& ka = key_at<V>(chunks, a);
    const V& kb = key_at<V>(chunks, b);
    if (order_less(ka, kb)) {
        return true;
    }
    if (order_less(kb, ka)) {
        return false;
    }
    return a.chunk != b.chunk ? a.chunk < b.chunk : a.index < b.index;
}

// How many of chunk `c`'s positions come before place `at` in the merged
// order: its ties with `at`'s key come before it when the chunk is earlier.
template <typename V, typename R>
std::size_t places_before(const std::vector<query_result_cache<R>>& chunks, std::size_t c, merge_place at)
{
    if (c == at.chunk) {
        return at.index;
    }
    const auto& chunk = chunks[c];
    const V& key = key_at<V>(chunks, at);
    const R* records = chunk.records.data();
    const auto key_of = [records](std::int64_t p) -> const V& { return std::get<V>(records[p].value); };
    const auto found = c < at.chunk
                           ? std::upper_bound(chunk.positions.begin(), chunk.positions.end(), key,
                                              [&](const V& k, std::int64_t p) { return order_less(k, key_of(p)); })
                           : std::lower_bound(chunk.positions.begin(), chunk.positions.end(), key,
                                              [&](std::int64_t p, const V& k) { return order_less(key_of(p), k); });
    return static_cast<std::size_t>(found - chunk.positions.begin());
}

// Cuts the merged order into `parts` at places sampled evenly from every
// chunk, so that each part's size is about its share of the rows.
template <typename V, typename R>
void cut_into_parts(merge_parts_state<R>& state)
{
    const auto& chunks = state.chunks;
    const std::size_t count = chunks.size();
    const std::size_t parts = state.parts;
    std::vector<merge_place> samples;
    for (std::size_t c = 0; c < count; ++c) {
        const std::size_t n = chunks[c].positions.size();
        const std::size_t taken = std::min(n, parts * merge_samples_per_part);
        for (std::size_t s = 0; s < taken; ++s) {
            samples.push_back({c, (2 * s + 1) * n / (2 * taken)});
        }
    }
    std::sort(samples.begin(), samples.end(),
              [&chunks](merge_place a, merge_place b) { return place_before<V>(chunks, a, b); });
    state.cuts.assign((parts + 1) * count, 0);
    for (std::size_t c = 0; c < count; ++c) {
        state.cuts[parts * count + c] = chunks[c].positions.size();
    }
    for (std::size_t b = 1; b < parts; ++b) {
        const merge_place at = samples[b * samples.size() / parts];
        for (std::size_t c = 0; c < count; ++c) {
            state.cuts[b * count + c] = places_before<V>(chunks, c, at);
        }
    }
}

// Merges the adjacent ascending runs of `items` that start at `starts`
// (ascending, the first 0) stably, neighbours with neighbours, from one
// list into another and back: a level moves every item once, where a merge
// in place would also fill a buffer of its own at every level.
template <typename T>
void merge_runs_between(icm::vector<T>& items, std::vector<std::size_t> starts)
{
    if (starts.size() < 2) {
        return;
    }
    const std::size_t n = items.size();
    icm::vector<T> other(n, boost::container::default_init);
    T* from = items.data();
    T* to = other.data();
    while (starts.size() > 1) {
        std::vector<std::size_t> next;
        next.reserve((starts.size() + 1) / 2);
        for (std::size_t r = 0; r < starts.size(); r += 2) {
            next.push_back(starts[r]);
            const std::size_t first = starts[r];
            const std::size_t middle = r + 1 < starts.size() ? starts[r + 1] : n;
            const std::size_t last = r + 2 < starts.size() ? starts[r + 2] : n;
            std::merge(from + first, from + middle, from + middle, from + last, to + first, key_less{});
        }
        starts = std::move(next);
        std::swap(from, to);
    }
    if (from != items.data()) {
        items.swap(other);
    }
}

// Merges part `j` of the merged order into its place in the merged
// positions.
template <typename V, typename R>
void merge_part(merge_parts_state<R>& state, std::size_t j)
{
    const auto& chunks = state.chunks;
    std::size_t out = 0;
    std::size_t size = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        out += state.cut(j, c);
        size += state.cut(j + 1, c) - state.cut(j, c);
    }
    icm::vector<keyed_position<V>> keyed(size, boost::container::default_init);
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const std::size_t from = state.cut(j, c);
        const std::size_t to = state.cut(j + 1, c);
        if (from == to) {
            continue;
        }
        starts.push_back(at);
        const R* records = chunks[c].records.data();
        const std::int64_t* positions = chunks[c].positions.data();
        const auto base = static_cast<std::int64_t>(c << merge_place_bits);
        // Sorted positions visit the records in no useful order: the records
        // a few steps ahead are fetched while the current one is read.
        constexpr std::size_t ahead = 16;
        for (std::size_t i = from; i < to; ++i) {
            if (i + ahead < to) {
                __builtin_prefetch(&records[positions[i + ahead]].value);
            }
            const std::int64_t p = positions[i];
            keyed[at++] = {std::get<V>(records[p].value), p + base};
        }
    }
    merge_runs_between(keyed, std::move(starts));
    std::int64_t* merged = state.merged.positions.data() + out;
    for (std::size_t k = 0; k < size; ++k) {
        merged[k] = keyed[k].position;
    }
    // The merged records' storage is fresh: its pages are faulted in here,
    // side by side, where the one thread that makes the records would fault
    // them one after the other.
    fault_in_for_writing(state.merged.records.data() + out, size * sizeof(R));
}

// Moves the records of part `j` of the merged order into the merged
// records in that order, so that the positions become 0, 1, 2, ... and
// whoever walks them reads the records one after the other.
template <typename V, typename R>
void move_record_part(merge_parts_state<R>& state, std::size_t j)
{
    std::size_t from = 0;
    std::size_t to = 0;
    for (std::size_t c = 0; c < state.chunks.size(); ++c) {
        from += state.cut(j, c);
        to += state.cut(j + 1, c);
    }
    R* merged = state.merged.records.data();
    std::int64_t* positions = state.merged.positions.data();
    const auto source = [&state, positions](std::size_t k) -> R& {
        const auto place = static_cast<std::uint64_t>(positions[k]);
        return state.chunks[place >> merge_place_bits].records[place & merge_place_mask];
    };
    constexpr std::size_t ahead = 16;
    for (std::size_t k = from; k < to; ++k) {
        if (k + ahead < to) {
            __builtin_prefetch(&source(k + ahead));
        }
        R& record = source(k);
        if constexpr (std::is_same_v<R, order_t<long>>) {
            // The key's kind is known here: no visit of the variant's.
            merged[k].value.template emplace<V>(std::move(std::get<V>(record.value)));
            merged[k].row = record.row;
            merged[k].missing = record.missing;
        } else {
            merged[k] = std::move(record);
        }
        positions[k] = static_cast<std::int64_t>(k);
    }
}

template <typename R, typename F>
async::promise<void> run_parts(const async::queue& workers, std::shared_ptr<merge_parts_state<R>> state, F step,
                               std::int32_t priority)
{
    std::vector<async::promise<void>> tasks;
    tasks.reserve(state->parts);
    for (std::size_t j = 0; j < state->parts; ++j) {
        tasks.push_back(async::run_on_bg_queue(
            workers, [state, step, j] { step(*state, j); }, priority));
    }
    return async::when_all(std::move(tasks), async::targets::here());
}

// Merges sorted chunk caches as `merge_caches` does, in parts of at least
// `min_part_rows` rows on `workers` when the keys are copied out and there
// are rows for two parts; else where it is called. The merged records come
// in the merged order. Records of mixed alternatives fail with
// std::bad_variant_access.
template <typename R>
async::promise<query_result_cache<R>>
merge_caches_in_parts(const async::queue& workers, std::vector<query_result_cache<R>> chunks, std::int32_t priority,
                      std::size_t min_part_rows = min_merge_part_rows)
{
    std::size_t total = 0;
    const R* first = nullptr;
    for (const auto& chunk : chunks) {
        if (chunk.records.size() != chunk.positions.size() || chunk.records.size() > merge_place_mask) {
            return async::make_fulfilled_promise(merge_caches(std::move(chunks)));
        }
        total += chunk.records.size();
        if (first == nullptr && !chunk.records.empty()) {
            first = &chunk.records.front();
        }
    }
    const std::size_t threads = workers ? static_cast<std::size_t>(std::max(workers.thread_count(), 0)) : 0;
    const std::size_t parts = std::min(threads, total / std::max<std::size_t>(min_part_rows, 1));
    if (first == nullptr || parts < 2 || first->value.valueless_by_exception() ||
        !std::visit([](const auto& v) { return copies_keys<std::remove_cvref_t<decltype(v)>>; }, first->value)) {
        return async::make_fulfilled_promise(merge_caches(std::move(chunks)));
    }
    return std::visit(
        [&](const auto& key) {
            using V = std::remove_cvref_t<decltype(key)>;
            if constexpr (!copies_keys<V>) {
                return async::make_fulfilled_promise(merge_caches(std::move(chunks)));
            } else {
                auto state = std::make_shared<merge_parts_state<R>>();
                state->chunks = std::move(chunks);
                state->parts = parts;
                cut_into_parts<V>(*state);
                state->merged.positions.resize(total, boost::container::default_init);
                // Storage only: each part faults in its share of the pages.
                state->merged.records.reserve(total);
                return run_parts(workers, state, merge_part<V, R>, priority)
                    .then(
                        [workers, state, priority, total] {
                            state->merged.records.resize(total);
                            return run_parts(workers, state, move_record_part<V, R>, priority);
                        },
                        async::targets::here())
                    .then(
                        [state] {
                            auto& result = state->merged;
                            if constexpr (flags_missing<V>) {
                                settle_missing_keys<V>(result.records, result.positions);
                            }
                            state->chunks.clear();
                            return std::move(result);
                        },
                        async::targets::here());
            }
        },
        first->value);
}

// The promise of one parameter set's merged cache over the promises of its
// chunk caches (in chunk order), merged in parts on `workers` once every
// chunk is in, as `merge_caches_in_parts` merges them. The first failed
// chunk fails it.
template <typename R>
async::promise<query_result_cache<R>>
merge_chunk_caches_in_parts(const async::queue& workers, std::vector<async::promise<query_result_cache<R>>> chunks,
                            std::int32_t priority)
{
    if (chunks.size() < 2) {
        return merge_chunk_caches(std::move(chunks));
    }
    return async::when_all(std::move(chunks), async::targets::here())
        .then(
            [workers, priority](std::vector<query_result_cache<R>> caches) {
                return merge_caches_in_parts(workers, std::move(caches), priority);
            },
            async::targets::here());
}

} // namespace sqx::impl
