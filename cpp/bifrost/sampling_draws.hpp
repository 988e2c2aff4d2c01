#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace bifrost::impl {

// The generator of every sampling draw: the 32-bit Mersenne Twister with its
// standard seeding, so that a seed gives the same draws everywhere.
using generator = std::mt19937;

// A uniform value in [0, 1) from two consecutive outputs a, b:
// (a + b * 2^32) * 2^-64, with a result of 1.0 moved just below 1.
double uniform_value(generator& g);

// Draws indices with probability proportional to their weights. With fewer
// than two weights every draw is 0 and consumes no output.
class discrete_draw {
public:
    explicit discrete_draw(std::span<const double> weights);

    // The smallest index whose cumulative share reaches a uniform value.
    std::int32_t operator()(generator& g) const;

private:
    std::vector<double> cumulative_;
};

// The key u^(1/w) that orders rows of weight w without replacement, largest
// first: a weight of 0 gives 0, a negative weight a key above 1.
inline double sampling_key(double uniform, double weight)
{
    return std::pow(uniform, 1.0 / weight);
}

// (key, position) pairs, largest key first.
using keyed_position = std::pair<double, std::int64_t>;

// Largest key first; a key that is not a number (from a weight that is not
// one) sorts after every other, so the order stays a strict weak ordering.
struct key_first {
    bool operator()(const keyed_position& a, const keyed_position& b) const noexcept
    {
        return !std::isnan(a.first) && (std::isnan(b.first) || a.first > b.first);
    }
};

// Sorts by key only, largest first; the order of equal keys is unspecified.
void sort_by_key(std::span<keyed_position> pairs);

} // namespace bifrost::impl
