/*
 * Orders or draws the rows of one group of chunks by splitting the work over a worker queue.
 * `list_group` first flattens the chosen chunks into parallel lists of rows and weights, which
 * `order_group` or `draw_group` moves into a shared `group_work`. `split_parts` gives each task
 * its own range, so the tasks need no lock. Ordering sorts each range by key and merges the runs
 * afterwards; drawing fills each range independently and needs no merge. The final step of both
 * runs on the main queue once all the parts are done.
 */
#include "bifrost/chunk_group_tasks.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/task.hpp"
#include "async/when_all.hpp"
#include "bifrost/exceptions.hpp"
#include "bifrost/sampling_draws.hpp"

namespace bifrost::impl {

using async::targets::main_queue;

namespace {

// Shared by the part tasks and the merge of one group; each task writes only
// its own range of `pairs` or `drawn`.
struct group_work {
    // Read by all the part tasks and changed by none of them once they have started.
    group_rows group;
    // Used when ordering: a key with a position in the group's lists, not a row number. It has its
    // full size before any task starts, so writes by index never reallocate it.
    std::vector<keyed_position> pairs;
    // Used when drawing: the row numbers themselves, likewise sized before the tasks start.
    icm::vector<long> drawn;
    std::uint32_t seed = 0;
};

// The number of workers of `workers`, or 0 when there is no pool.
std::int32_t worker_count(const async::queue& workers)
{
    return workers ? workers.thread_count() : 0;
}

// Keys and sorts the positions [start, end), leaving one sorted run in `pairs`. The returned end
// tells `merge_group_parts` where this run stops.
std::int64_t order_group_part(group_work& work, std::int64_t start, std::int64_t end)
{
    // Offsetting the seed by the start gives each part of a group its own seed. The starts follow
    // from the number of workers, so another number of workers gives other keys.
    generator g(work.seed + static_cast<std::uint32_t>(start));
    for (std::int64_t i = start; i < end; ++i) {
        const double u = uniform_value(g);
        work.pairs[static_cast<std::size_t>(i)] = {sampling_key(u, work.group.weights[static_cast<std::size_t>(i)]), i};
    }
    sort_by_key(std::span<keyed_position>(work.pairs)
                    .subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    return end;
}

// Merges the sorted runs pairwise from the left until one is left, then maps
// every pair to its row.
icm::vector<long> merge_group_parts(group_work& work, const std::vector<std::int64_t>& ends)
{
    // Run k spans bounds[k] to bounds[k + 1], so the ends must arrive in part order. Ends 3, 6, 8
    // give bounds 0, 3, 6, 8, the first pass leaves 0, 6, 8 and the second 0, 8. With no ends the
    // only bound is 0, and the result is empty.
    std::vector<std::int64_t> bounds;
    bounds.reserve(ends.size() + 1);
    bounds.push_back(0);
    bounds.insert(bounds.end(), ends.begin(), ends.end());
    const auto at = [&work](std::int64_t i) { return work.pairs.begin() + static_cast<std::ptrdiff_t>(i); };
    while (bounds.size() >= 3) {
        std::vector<std::int64_t> merged;
        merged.reserve(bounds.size() / 2 + 2);
        std::size_t i = 0;
        for (; i + 2 < bounds.size(); i += 2) {
            // Stable: on equal keys the left run's element comes first.
            std::inplace_merge(at(bounds[i]), at(bounds[i + 1]), at(bounds[i + 2]), key_first{});
            merged.push_back(bounds[i]);
        }
        // For an even number of runs this is the final bound. For an odd number it is the start of
        // the unpaired last run, whose end is added below so that the next pass can merge it.
        merged.push_back(bounds[i]);
        if (i + 1 < bounds.size()) {
            merged.push_back(bounds[i + 1]);
        }
        bounds = std::move(merged);
    }
    icm::vector<long> rows;
    rows.reserve(work.pairs.size());
    for (const auto& pair : work.pairs) {
        rows.push_back(work.group.rows[static_cast<std::size_t>(pair.second)]);
    }
    return rows;
}

// The range [start, end) counts samples, not rows: each sample may come from any row of the group,
// so every task builds its draw over all the group's weights.
void draw_group_part(group_work& work, std::int64_t start, std::int64_t end)
{
    generator g(work.seed + static_cast<std::uint32_t>(start));
    const discrete_draw draw(std::span<const double>(work.group.weights.data(), work.group.weights.size()));
    for (std::int64_t j = start; j < end; ++j) {
        work.drawn[static_cast<std::size_t>(j)] = work.group.rows[static_cast<std::size_t>(draw(g))];
    }
}

} // namespace

// Keeps the chunks in the given order, repeats included. `rows` and `weights` stay parallel,
// because the tasks find a row by the position of its weight.
group_rows list_group(std::span<const double> weights, std::span<const double> chunk_weights,
                      std::span<const long> chunk_ends, std::span<const std::int64_t> chunks)
{
    std::size_t total = 0;
    for (const auto c : chunks) {
        const long start = c == 0 ? 0 : chunk_ends[static_cast<std::size_t>(c - 1)];
        total += static_cast<std::size_t>(chunk_ends[static_cast<std::size_t>(c)] - start);
    }
    group_rows listed;
    listed.weights.reserve(total);
    listed.rows.reserve(total);
    for (const auto c : chunks) {
        const long start = c == 0 ? 0 : chunk_ends[static_cast<std::size_t>(c - 1)];
        const double chunk_weight = chunk_weights[static_cast<std::size_t>(c)];
        for (long i = start; i < chunk_ends[static_cast<std::size_t>(c)]; ++i) {
            // Dividing by the chunk weight makes the rows of a chunk add up to about 1: 0.125 and
            // 0.375 in a chunk of 0.5 become 0.25 and 0.75. The chunk's own weight already counted
            // when it was chosen, so it must not count again here.
            listed.weights.push_back(weights[static_cast<std::size_t>(i)] / chunk_weight);
            listed.rows.push_back(i);
        }
    }
    return listed;
}

// Cuts [0, n) into at most `workers` contiguous parts without gaps or overlap; no parts result
// when either number is below 1.
std::vector<std::pair<std::int64_t, std::int64_t>> split_parts(std::int64_t n, std::int32_t workers)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> parts;
    if (n <= 0 || workers < 1) {
        return parts;
    }
    // Rounding up lets the parts cover all of n: 10 over 4 workers gives size 3 and parts 0-3,
    // 3-6, 6-9, 9-10.
    const std::int64_t size = (n + workers - 1) / workers;
    for (std::int64_t k = 0; k < workers; ++k) {
        const std::int64_t start = k * size;
        const std::int64_t end = std::min(n, start + size);
        // Rounding up can use up n early: 5 over 4 workers gives size 2, and the fourth start, 6,
        // lies past the end, so only three parts are made.
        if (start >= end) {
            break;
        }
        parts.emplace_back(start, end);
    }
    return parts;
}

async::promise<icm::vector<long>> order_group(const async::queue& workers, std::uint32_t seed, group_rows group)
{
    const auto threads = worker_count(workers);
    if (threads < 1) {
        return async::make_error_promise<icm::vector<long>>(std::make_exception_ptr(no_worker_threads()));
    }
    auto work = std::make_shared<group_work>();
    work->seed = seed;
    // The size is read from `group` before the next line moves its lists away.
    work->pairs.assign(group.weights.size(), keyed_position{0.0, 0});
    work->group = std::move(group);
    std::vector<async::promise<std::int64_t>> parts;
    for (const auto& [start, end] : split_parts(static_cast<std::int64_t>(work->pairs.size()), threads)) {
        // Each task copies the shared pointer, so the work outlives this call, and copies its
        // bounds, which are loop variables.
        parts.push_back(async::run_on_bg_queue(
            workers, [work, start = start, end = end] { return order_group_part(*work, start, end); },
            async::urgent_priority));
    }
    // Merging has to wait for all parts, since it moves pairs across their ranges.
    return async::when_all(std::move(parts))
        .then([work](std::vector<std::int64_t>&& ends) { return merge_group_parts(*work, ends); }, main_queue());
}

async::promise<icm::vector<long>> draw_group(const async::queue& workers, std::uint32_t seed, group_rows group,
                                             std::int64_t m)
{
    const auto threads = worker_count(workers);
    if (threads < 1) {
        return async::make_error_promise<icm::vector<long>>(std::make_exception_ptr(no_worker_threads()));
    }
    auto work = std::make_shared<group_work>();
    work->seed = seed;
    work->group = std::move(group);
    // One slot per sample; a negative `m` is treated as 0, just as `split_parts` makes no parts
    // for it.
    work->drawn.assign(static_cast<std::size_t>(std::max<std::int64_t>(m, 0)), 0);
    std::vector<async::promise<void>> parts;
    for (const auto& [start, end] : split_parts(m, threads)) {
        parts.push_back(async::run_on_bg_queue(
            workers, [work, start = start, end = end] { draw_group_part(*work, start, end); }, async::urgent_priority));
    }
    // No task writes to `drawn` any more at this point, so it can be moved out instead of copied.
    return async::when_all(std::move(parts)).then([work] { return std::move(work->drawn); }, main_queue());
}

} // namespace bifrost::impl
