/*
 * Runs a block build as a chain of promises on the background pool: chunk tasks, rounds of
 * pairwise merges, then one last merge into the result. Each chunk task returns its own map but
 * writes document lengths straight into the one shared result, which is therefore sized before the
 * first task is queued. The order of the maps stands for row order through every stage, because a
 * merge appends the second map's postings to the first's.
 */
#include "morvenic/index/inverted/posting/build_hashmap.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/inverted/posting/chunk_hashmap.hpp"

namespace morvenic::impl {

namespace {

// Chunk tasks and the merge run ahead of ordinary background work: a block
// build is waited on by the build driver.
constexpr std::int32_t chunk_priority = std::numeric_limits<std::int32_t>::max();

// Merges neighbouring chunk maps pairwise on the pool, a round at a time,
// until at most two are left: the rounds' merges run side by side, so the
// one merge left to the result walks two maps instead of every chunk's.
template <typename T>
async::promise<std::vector<chunk_map<T>>> reduce_chunk_maps(const async::queue& pool, std::vector<chunk_map<T>>&& maps)
{
    // Ends the recursion, also for no map or one; five maps become three, then two.
    if (maps.size() <= 2) {
        return async::make_fulfilled_promise(std::move(maps));
    }
    std::vector<async::promise<chunk_map<T>>> merged;
    merged.reserve((maps.size() + 1) / 2);
    for (std::size_t i = 0; i < maps.size(); i += 2) {
        // An odd last map has no partner and passes through unmerged, still last, so chunk order
        // holds for the next round.
        if (i + 1 == maps.size()) {
            merged.push_back(async::make_fulfilled_promise(std::move(maps[i])));
            continue;
        }
        // The task shares ownership of both maps because `maps` is gone once this function
        // returns; through the pointer they stay modifiable in a lambda that is not mutable.
        auto pair = std::make_shared<std::pair<chunk_map<T>, chunk_map<T>>>(std::move(maps[i]), std::move(maps[i + 1]));
        merged.push_back(async::run_on_bg_queue(
            pool,
            [pair]() {
                merge_later_chunk(pair->first, pair->second);
                // A member is not moved implicitly on return: without the move the whole map would
                // be copied.
                return std::move(pair->first);
            },
            chunk_priority));
    }
    return async::when_all(std::move(merged))
        .then([pool](std::vector<chunk_map<T>>&& round) { return reduce_chunk_maps<T>(pool, std::move(round)); },
              async::continuation_target::on(pool));
}

} // namespace

template <typename T>
async::promise<block_result_ptr<T>> build_hashmap(const nd::array& values, std::int32_t index_kind, bool whole_value,
                                                  std::int64_t min_chunk_rows)
{
    // A scalar throws here, before anything is made or queued.
    const auto rows = static_cast<std::int64_t>(values.size());
    // Postings store row positions as 32-bit integers.
    if (rows > std::numeric_limits<std::int32_t>::max()) {
        throw morvenic::exception("An index block holds at most 2147483647 rows, not " + std::to_string(rows) + ".");
    }

    auto result = std::make_shared<build_hashmap_result<T>>();
    // Tasks write their entries by index at the same time, so the vector must not grow later; the
    // zeros remain for null rows, which the chunk builders skip.
    result->document_lengths.resize(static_cast<std::size_t>(rows), 0);

    const async::queue pool = async::general_bg_queue();
    const std::int32_t workers = pool ? pool.thread_count() : 0;
    // Checked before the division by `workers` below, and for an empty block too.
    if (workers < 1) {
        return async::make_error_promise<block_result_ptr<T>>(
            std::make_exception_ptr(morvenic::exception("There is no background worker to build the index block on.")));
    }

    async::promise<std::vector<chunk_map<T>>> joined;
    if (rows == 0) {
        joined = async::make_fulfilled_promise(std::vector<chunk_map<T>>{});
    } else {
        // Rounding up keeps the chunks within the worker count: 10 rows on 4 workers give chunks
        // of 3, 3, 3 and 1, while a minimum of 8 gives 8 and 2.
        const std::int64_t chunk = std::max<std::int64_t>((rows + workers - 1) / workers, min_chunk_rows);
        std::vector<async::promise<chunk_map<T>>> chunks;
        chunks.reserve(static_cast<std::size_t>(workers));
        for (std::int64_t begin = 0; begin < rows; begin += chunk) {
            chunk_task_state<T> state{begin, std::min(rows, begin + chunk), values, result, index_kind, whole_value};
            chunks.push_back(async::run_on_bg_queue(
                pool, [state = std::move(state)]() { return build_chunk_hashmap<T>(state); }, chunk_priority));
        }
        joined =
            async::when_all(std::move(chunks))
                .then([pool](std::vector<chunk_map<T>>&& maps) { return reduce_chunk_maps<T>(pool, std::move(maps)); },
                      async::continuation_target::on(pool));
    }
    // The statistics are filled in this last step, once every chunk has written its lengths.
    return std::move(joined).then(
        [result](std::vector<chunk_map<T>>&& maps) mutable {
            return merge_chunk_hashmaps<T>(std::move(maps), std::move(result));
        },
        async::continuation_target::on(pool));
}

#define MORVENIC_DEFINE_BUILD_HASHMAP(T)                                                                               \
    template async::promise<block_result_ptr<T>> build_hashmap<T>(const nd::array&, std::int32_t, bool, std::int64_t);
MORVENIC_POSTING_KEY_TYPES(MORVENIC_DEFINE_BUILD_HASHMAP)
MORVENIC_DEFINE_BUILD_HASHMAP(std::string)

} // namespace morvenic::impl
