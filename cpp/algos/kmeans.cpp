/*
 * Clusters rows of floats around centroids in separate steps. The constructor flags rows holding a
 * non-finite value, init_centroids seeds the centres from drawn rows, assign_labels stores the
 * nearest centre of each row in a range, and update_centroids folds the labelled rows into the
 * centres. An update reads labels_ as they stand, so labels have to be assigned first. counts_
 * carries over between updates, which makes each centre a running mean.
 */
#include "algos/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/random.hpp"

namespace algos {

kmeans::kmeans(std::span<const float> rows, std::uint64_t n, std::int32_t clusters, std::int32_t dims,
               vdb_v3::distance_kernel distance_fn, bool cosine)
    : rows_(rows)
    , n_(n)
    , centroids_(static_cast<std::uint64_t>(clusters) * static_cast<std::uint64_t>(std::max(dims, 0)), 0.0f)
    , counts_(static_cast<std::uint64_t>(clusters), 0)
    , distance_fn_(distance_fn)
    , clusters_(clusters)
    , dims_(dims)
    , cosine_(cosine)
    , labels_(n_, 0)
    , sums_(centroids_.size(), 0.0f)
    , finite_(n_, 1)
{
    // Clamped because a negative dims_ would wrap to a huge unsigned bound.
    const auto d = static_cast<std::uint64_t>(std::max(dims_, 0));
    for (std::uint64_t i = 0; i < n_; ++i) {
        const float* r = row(i);
        for (std::uint64_t j = 0; j < d; ++j) {
            if (!std::isfinite(r[j])) {
                finite_[i] = 0;
                break;
            }
        }
    }
}

void kmeans::init_centroids(std::mt19937& engine)
{
    needs_init_ = false;
    // With no rows, n_ - 1 would wrap around, so the centres stay as they are.
    if (n_ == 0) {
        return;
    }
    const auto d = static_cast<std::uint64_t>(dims_);
    for (std::int32_t c = 0; c < clusters_; ++c) {
        // Draws are independent, so two clusters can start from the same row.
        const auto r = base::uniform_int(engine, 0, n_ - 1);
        std::copy_n(row(r), d, centroids_.data() + static_cast<std::uint64_t>(c) * d);
    }
}

void kmeans::assign_labels(std::uint64_t begin, std::uint64_t end)
{
    const auto d = static_cast<std::uint64_t>(dims_);
    const float* centres = centroids_.data();
    for (std::uint64_t i = begin; i < end; ++i) {
        const float* r = row(i);
        float best = std::numeric_limits<float>::max();
        std::uint32_t label = 0;
        for (std::int32_t c = 0; c < clusters_; ++c) {
            const float distance = distance_fn_(r, centres + static_cast<std::uint64_t>(c) * d, dims_);
            // Strict comparison: on a tie the lower index wins, and a NaN distance never does,
            // leaving label 0.
            if (distance < best) {
                best = distance;
                label = static_cast<std::uint32_t>(c);
            }
        }
        labels_[i] = label;
    }
}

void kmeans::update_centroids()
{
    const auto d = static_cast<std::uint64_t>(dims_);
    std::fill(sums_.begin(), sums_.end(), 0.0f);
    // The old counts are the weights of the current centres, so they are copied before the loop
    // raises counts_.
    const auto previous = counts_;
    for (std::uint64_t i = 0; i < n_; ++i) {
        if (finite_[i] == 0) {
            continue;
        }
        const auto c = labels_[i];
        float* sum = sums_.data() + c * d;
        const float* r = row(i);
        for (std::uint64_t j = 0; j < d; ++j) {
            sum[j] += r[j];
        }
        ++counts_[c];
    }
    for (std::int32_t c = 0; c < clusters_; ++c) {
        const auto count = counts_[static_cast<std::uint64_t>(c)];
        // A cluster that has never received a row keeps its centre, which also avoids dividing by
        // zero.
        if (count == 0) {
            continue;
        }
        const auto before = static_cast<float>(previous[static_cast<std::uint64_t>(c)]);
        const auto after = static_cast<float>(count);
        float* centre = centroids_.data() + static_cast<std::uint64_t>(c) * d;
        const float* sum = sums_.data() + static_cast<std::uint64_t>(c) * d;
        for (std::uint64_t j = 0; j < d; ++j) {
            // A centre at 2 built from 3 rows that gains one row at 6 moves to (2 * 3 + 6) / 4 =
            // 3.
            centre[j] = (centre[j] * before + sum[j]) / after;
        }
    }
}

} // namespace algos
