#pragma once

// Joining the caches of the chunks of one batch, and handing on the running
// caches of a streamed statement once its loop has ended. Every continuation
// owns the caches it touches.

#include <memory>
#include <vector>

#include "async/continuation_target.hpp"
#include "async/promise.hpp"
#include "async/when_all.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/flow/query_result_cache.hpp"

namespace sqx::impl {

// The caches of one parameter set's chunks, in row order, merged into one:
// the records appended in chunk order, each chunk's positions shifted past
// the records before it, and the sorted runs merged pairwise, so ties list
// earlier chunks' rows first. No caches give the empty cache.
template <typename R>
query_result_cache<R> merge_caches(std::vector<query_result_cache<R>> chunks)
{
    if (chunks.size() == 1) {
        return std::move(chunks.front());
    }
    query_result_cache<R> merged;
    std::size_t total = 0;
    for (const auto& chunk : chunks) {
        total += chunk.records.size();
    }
    if (total == 0) {
        return merged;
    }
    merged.records.reserve(total);
    merged.positions.reserve(total);
    std::vector<std::size_t> starts;
    starts.reserve(chunks.size());
    for (auto& chunk : chunks) {
        const auto base = static_cast<std::int64_t>(merged.records.size());
        starts.push_back(merged.positions.size());
        for (auto& record : chunk.records) {
            merged.records.push_back(std::move(record));
        }
        for (const auto p : chunk.positions) {
            merged.positions.push_back(p + base);
        }
        chunk = {};
    }
    impl::merge_position_runs(merged.records, merged.positions, std::move(starts));
    return merged;
}

// The promise of one parameter set's merged cache over the promises of its
// chunk caches (in chunk order), merged as `merge_caches` merges them: ties
// list earlier chunks' rows first. Neighbours are merged pairwise, each pair
// where the later of the two completes (a worker, which owns both caches
// then), so that the merges of one level run side by side and only the last
// is one thread's. The first failed chunk fails it; a cancelled result
// drops the chunks unmerged.
template <typename R>
async::promise<query_result_cache<R>> merge_chunk_caches(std::vector<async::promise<query_result_cache<R>>> chunks)
{
    if (chunks.empty()) {
        return async::make_fulfilled_promise(query_result_cache<R>{});
    }
    while (chunks.size() > 1) {
        std::vector<async::promise<query_result_cache<R>>> next;
        next.reserve((chunks.size() + 1) / 2);
        for (std::size_t i = 0; i < chunks.size(); i += 2) {
            if (i + 1 == chunks.size()) {
                next.push_back(std::move(chunks[i]));
                break;
            }
            std::vector<async::promise<query_result_cache<R>>> pair;
            pair.push_back(std::move(chunks[i]));
            pair.push_back(std::move(chunks[i + 1]));
            next.push_back(
                async::when_all(std::move(pair), async::targets::here())
                    .then([](std::vector<query_result_cache<R>> two) { return merge_caches(std::move(two)); },
                          async::targets::here()));
        }
        chunks = std::move(next);
    }
    return std::move(chunks.front());
}

// The record storage of a cache cut to its length: an empty list releases
// its storage, a longer one moves into storage of exactly its length.
template <typename R>
void trim_records(query_result_cache<R>& cache)
{
    if (cache.records.capacity() == cache.records.size()) {
        return;
    }
    icm::vector<R> exact;
    exact.reserve(cache.records.size());
    for (auto& record : cache.records) {
        exact.push_back(std::move(record));
    }
    cache.records = std::move(exact);
}

// Once the streaming loop has ended, the running caches (one per parameter
// set), trimmed and moved out of the shared list; the loop's error fails it.
template <typename R>
async::promise<std::vector<query_result_cache<R>>>
collect_batch_results(async::promise<void> loop, std::shared_ptr<std::vector<query_result_cache<R>>> running)
{
    return std::move(loop).then(
        [running = std::move(running)] {
            std::vector<query_result_cache<R>> result;
            result.reserve(running->size());
            for (auto& cache : *running) {
                trim_records(cache);
                result.push_back(std::move(cache));
            }
            return result;
        },
        impl::evaluation_target());
}

} // namespace sqx::impl
