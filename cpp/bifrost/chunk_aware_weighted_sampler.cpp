/*
 * Orders rows for weighted sampling by choosing whole chunks first and then rows inside groups of
 * those chunks. `compute_order` turns the weights into shares, sums them per chunk and takes one
 * of two paths by replacement mode. Both paths gather chunks until `group_rows_` is reached, copy
 * the group's rows and weights with `list_group` on the calling thread, and start its tasks
 * through `order_group` or `draw_group`. `concatenate_groups` joins the results. Each step reads
 * what the one before left in the members, so their order matters.
 */
#include "bifrost/chunk_aware_weighted_sampler.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "bifrost/chunk_group_tasks.hpp"
#include "bifrost/exceptions.hpp"
#include "bifrost/sampling_draws.hpp"
#include "storage/dispatch/work_queues.hpp"

namespace bifrost {

using async::targets::main_queue;

namespace {

// Appends every group's rows in group order and cuts the order to `count`.
async::promise<void> concatenate_groups(std::vector<async::promise<icm::vector<long>>> groups,
                                        std::shared_ptr<icm::vector<long>> order, std::int64_t count)
{
    // The continuation holds its own reference to the order vector, which keeps it alive until the
    // last group has finished.
    return async::when_all(std::move(groups))
        .then(
            [order = std::move(order), count](std::vector<icm::vector<long>>&& parts) {
                std::size_t total = 0;
                for (const auto& part : parts) {
                    total += part.size();
                }
                order->reserve(order->size() + total);
                for (const auto& part : parts) {
                    order->insert(order->end(), part.begin(), part.end());
                }
                // Groups consist of whole chunks, so the join can overshoot: two groups of 6
                // entries for a count of 10 give 12, and the last 2 are dropped.
                if (static_cast<std::int64_t>(order->size()) > count) {
                    order->resize(static_cast<std::size_t>(count));
                }
            },
            main_queue());
}

} // namespace

chunk_aware_weighted_sampler::chunk_aware_weighted_sampler(std::int64_t count, bool with_replacement,
                                                           std::uint32_t seed, icm::vector<double> weights,
                                                           icm::vector<long> chunk_ends, std::int64_t group_rows,
                                                           async::queue workers)
    : precalculated_sampler(count, with_replacement)
    , seed_(seed)
    , weights_(std::move(weights))
    , chunk_ends_(std::move(chunk_ends))
    , group_rows_(group_rows)
    , workers_(workers ? std::move(workers) : storage::general_work_queue())
{
    if (chunk_ends_.empty()) {
        throw no_chunks();
    }
    // The checks read the members, because the vector parameters have already been moved from.
    const auto rows = static_cast<std::int64_t>(weights_.size());
    long previous = 0;
    for (std::size_t c = 0; c < chunk_ends_.size(); ++c) {
        const long end = chunk_ends_[c];
        // Starting from 0 also refuses a negative first end. Equal neighbours pass, so a chunk may
        // be empty: ends 3, 3, 5 give chunks of 3, 0 and 2 rows.
        if (end < previous) {
            throw decreasing_chunk_ends(static_cast<std::int64_t>(c), end);
        }
        if (end > rows) {
            throw chunk_end_beyond_weights(static_cast<std::int64_t>(c), end, rows);
        }
        previous = end;
    }
    // A size below 1 would leave every group drawn with replacement empty. With a count of 0 that
    // path returns before it reads the size, so any value is accepted.
    if (count > 0 && group_rows < 1) {
        throw invalid_group_rows(group_rows);
    }
    // `previous` now holds the last chunk end, which is the number of rows the chunks cover.
    // Weights past it belong to no chunk and cannot supply a sample.
    if (!with_replacement && count > previous) {
        throw too_many_samples(count, previous);
    }
}

std::int64_t chunk_aware_weighted_sampler::chunk_rows(std::size_t c) const noexcept
{
    return chunk_ends_[c] - (c == 0 ? 0 : chunk_ends_[c - 1]);
}

async::promise<void> chunk_aware_weighted_sampler::compute_order()
{
    double sum = 0.0;
    for (const double w : weights_) {
        sum += w;
    }
    // Weights are overwritten by their shares: 1, 3, 4 become 0.125, 0.375, 0.5. With chunk ends 2
    // and 3, both chunk weights below come to 0.5.
    for (double& w : weights_) {
        w /= sum;
    }
    // The sums are appended, so a second run would leave `chunk_weights_` longer than
    // `chunk_ends_` and break their shared index.
    chunk_weights_.reserve(chunk_ends_.size());
    long start = 0;
    for (const long end : chunk_ends_) {
        double chunk_sum = 0.0;
        for (long i = start; i < end; ++i) {
            chunk_sum += weights_[static_cast<std::size_t>(i)];
        }
        chunk_weights_.push_back(chunk_sum);
        start = end;
    }
    return with_replacement() ? sample_with_replacement() : sample_without_replacement();
}

async::promise<void> chunk_aware_weighted_sampler::sample_without_replacement()
{
    // One value is taken per chunk in index order, empty chunks included, so the chunk order for a
    // given seed does not depend on the number of workers.
    impl::generator g(static_cast<std::uint32_t>(seed_));
    std::vector<impl::keyed_position> chunk_order(chunk_weights_.size());
    for (std::size_t c = 0; c < chunk_weights_.size(); ++c) {
        chunk_order[c] = {impl::sampling_key(impl::uniform_value(g), chunk_weights_[c]), static_cast<std::int64_t>(c)};
    }
    impl::sort_by_key(chunk_order);

    const std::span<const double> weights(weights_.data(), weights_.size());
    const std::span<const double> chunk_weights(chunk_weights_.data(), chunk_weights_.size());
    const std::span<const long> ends(chunk_ends_.data(), chunk_ends_.size());
    std::vector<async::promise<icm::vector<long>>> groups;
    std::vector<std::int64_t> open;
    std::int64_t total = 0;
    // `list_group` returns its own copies, so `open` can be emptied at once and the tasks never
    // read the sampler's members.
    const auto hand_over = [&] {
        groups.push_back(impl::order_group(workers_, static_cast<std::uint32_t>(seed_),
                                           impl::list_group(weights, chunk_weights, ends, open)));
        open.clear();
        total = 0;
    };
    for (const auto& [key, chunk] : chunk_order) {
        open.push_back(chunk);
        total += chunk_rows(static_cast<std::size_t>(chunk));
        // With a group size of 4, chunks of 3, 2 and 4 rows in this order make two groups, one of
        // 5 rows and one of 4.
        if (total >= group_rows_) {
            hand_over();
        }
    }
    // Chunks left over below the group size still form a last, smaller group, so that no row is
    // missing from the order before the cut. Leftovers without rows are dropped.
    if (!open.empty() && total > 0) {
        hand_over();
    }
    return concatenate_groups(std::move(groups), order(), count());
}

async::promise<void> chunk_aware_weighted_sampler::sample_with_replacement()
{
    order()->reserve(static_cast<std::size_t>(count()));
    if (count() <= 0) {
        return concatenate_groups({}, order(), count());
    }
    // Normalised weights without a positive total are not numbers: no chunk
    // could ever yield a sample, and the draws below would never end.
    double total_weight = 0.0;
    for (const double w : chunk_weights_) {
        total_weight += w;
    }
    // The negated comparison is deliberate: comparing NaN with anything is false, so a NaN total
    // fails here as well.
    if (!(total_weight > 0.0) || !std::isfinite(total_weight)) {
        return async::make_error_promise<void>(std::make_exception_ptr(no_positive_weight()));
    }
    impl::generator g(static_cast<std::uint32_t>(seed_));
    const std::span<const double> weights(weights_.data(), weights_.size());
    const std::span<const double> chunk_weights(chunk_weights_.data(), chunk_weights_.size());
    const std::span<const long> ends(chunk_ends_.data(), chunk_ends_.size());
    const impl::discrete_draw draw_chunk(chunk_weights);
    std::vector<async::promise<icm::vector<long>>> groups;
    std::int64_t gathered = 0;
    while (gathered < count()) {
        std::vector<std::int64_t> drawn;
        std::int64_t rows = 0;
        // Draws are independent, so a chunk can come up twice in one group. Its rows are then
        // listed twice and count twice towards the group size.
        while (rows < group_rows_) {
            const auto c = draw_chunk(g);
            drawn.push_back(c);
            rows += chunk_rows(static_cast<std::size_t>(c));
        }
        auto listed = impl::list_group(weights, chunk_weights, ends, drawn);
        // A group supplies as many samples as it lists rows of positive weight: 6 listed rows, 2
        // of them with weight zero, give 4 samples.
        std::int64_t m = 0;
        for (const double w : listed.weights) {
            m += w > 0.0 ? 1 : 0;
        }
        if (m == 0) {
            // Only weights of mixed signs let a drawn group hold no row of
            // positive weight; stop rather than draw forever.
            for (auto& group : groups) {
                // Groups already handed to the workers are cancelled, since their results will not
                // be joined.
                group.cancel();
            }
            return async::make_error_promise<void>(std::make_exception_ptr(no_positive_weight()));
        }
        groups.push_back(impl::draw_group(workers_, static_cast<std::uint32_t>(seed_), std::move(listed), m));
        // `m` is at least 1 here, so the outer loop moves towards `count` on every pass.
        gathered += m;
    }
    return concatenate_groups(std::move(groups), order(), count());
}

} // namespace bifrost
