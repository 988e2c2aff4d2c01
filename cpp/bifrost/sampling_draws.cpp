/*
 * Turns generator outputs into weighted choices. Draws with replacement search a table of
 * cumulative shares built once per weight list, while draws without it rank positions by random
 * keys that callers build from the same uniform values.
 */
#include "bifrost/sampling_draws.hpp"

#include <algorithm>
#include <cmath>

namespace bifrost::impl {

double uniform_value(generator& g)
{
    const auto a = static_cast<double>(g());
    const auto b = static_cast<double>(g());
    const double u = (a + b * 4294967296.0) * 0x1p-64;
    // With a = b = 4294967295 the sum 2^64 - 1 rounds to 2^64 in a double, giving exactly 1.0.
    return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

discrete_draw::discrete_draw(std::span<const double> weights)
{
    if (weights.size() < 2) {
        return;
    }
    double sum = 0.0;
    for (const double w : weights) {
        sum += w;
    }
    cumulative_.reserve(weights.size());
    double running = 0.0;
    // Weights 1 and 3 give 0.25 and 1.0: u = 0.25 picks index 0, u = 0.3 index 1.
    for (const double w : weights) {
        running += w / sum;
        cumulative_.push_back(running);
    }
    cumulative_.back() = 1.0;
}

std::int32_t discrete_draw::operator()(generator& g) const
{
    if (cumulative_.empty()) {
        return 0;
    }
    const double u = uniform_value(g);
    // The last cumulative value is exactly 1.0 and u is below 1, so the
    // search never runs past the end, whatever the weights.
    const auto found = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
    return static_cast<std::int32_t>(
        std::min<std::ptrdiff_t>(found - cumulative_.begin(), static_cast<std::ptrdiff_t>(cumulative_.size()) - 1));
}

void sort_by_key(std::span<keyed_position> pairs)
{
    std::sort(pairs.begin(), pairs.end(), key_first{});
}

} // namespace bifrost::impl
