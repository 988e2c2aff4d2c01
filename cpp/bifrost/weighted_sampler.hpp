#pragma once

#include <cstdint>

#include "bifrost/sampler.hpp"

namespace bifrost {

// Draws `count` positions from a weight list on the calling thread: with
// replacement, independent draws following the normalised weights; without,
// the weighted random permutation of the keys u^(1/w), cut after `count`.
class weighted_sampler final : public precalculated_sampler {
public:
    // Refuses a negative count, a count above the number of weights without
    // replacement, and any draw from an empty weight list.
    weighted_sampler(std::int64_t count, bool with_replacement, std::uint32_t seed, icm::vector<double> weights);

    // Fills the order and returns a fulfilled promise.
    async::promise<void> compute_order() override;

private:
    std::uint64_t seed_;
    icm::vector<double> weights_;
};

} // namespace bifrost
