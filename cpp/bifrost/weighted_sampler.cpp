/*
 * Computes the whole order on the calling thread from one seeded generator. With replacement, each
 * position is a search in the cumulative shares; without, every row gets a random key and the
 * largest keys win. The order is appended to, never cleared, so a second compute_order would
 * lengthen it.
 */
#include "bifrost/weighted_sampler.hpp"

#include <span>
#include <utility>
#include <vector>

#include "bifrost/exceptions.hpp"
#include "bifrost/sampling_draws.hpp"

namespace bifrost {

weighted_sampler::weighted_sampler(std::int64_t count, bool with_replacement, std::uint32_t seed,
                                   icm::vector<double> weights)
    : precalculated_sampler(count, with_replacement)
    , seed_(seed)
    , weights_(std::move(weights))
{
    const auto rows = static_cast<std::int64_t>(weights_.size());
    if (count > 0 && rows == 0) {
        throw no_sample_weights(count);
    }
    // A count equal to the rows is accepted and yields a full permutation, which keeps the final
    // loop inside the keyed list.
    if (!with_replacement && count > rows) {
        throw too_many_samples(count, rows);
    }
}

async::promise<void> weighted_sampler::compute_order()
{
    impl::generator g(static_cast<std::uint32_t>(seed_));
    auto& order = *this->order();
    const std::span<const double> weights(weights_.data(), weights_.size());
    if (with_replacement()) {
        order.reserve(static_cast<std::size_t>(count()));
        const impl::discrete_draw draw(weights);
        for (std::int64_t i = 0; i < count(); ++i) {
            order.push_back(draw(g));
        }
        return async::make_fulfilled_void();
    }
    std::vector<impl::keyed_position> keyed(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        keyed[i] = {impl::uniform_value(g), static_cast<std::int64_t>(i)};
    }
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // For u = 0.25, weight 2 gives key 0.5 and weight 0.5 gives 0.0625, so heavier rows tend
        // to come first.
        keyed[i].first = impl::sampling_key(keyed[i].first, weights[i]);
    }
    impl::sort_by_key(keyed);
    order.reserve(static_cast<std::size_t>(count()));
    for (std::int64_t i = 0; i < count(); ++i) {
        order.push_back(keyed[static_cast<std::size_t>(i)].second);
    }
    return async::make_fulfilled_void();
}

} // namespace bifrost
