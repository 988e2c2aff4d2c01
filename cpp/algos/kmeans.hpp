#pragma once

// Lloyd's k-means over one contiguous buffer of float rows.
//
// The state belongs to one clustering job. Only assign_labels runs on
// several threads at once, each call on its own disjoint range of rows; it
// reads the rows and the centres and writes only its own labels. Everything
// else runs on the job's thread.

#include <cstdint>
#include <random>
#include <span>

#include "distance/distance_kernels.hpp"
#include "icm/vector.hpp"

namespace algos {

class kmeans {
public:
    // `rows`: n × dims floats, row-major, owned by the caller and alive as
    // long as the state. `clusters` is at least 1 and at most n.
    kmeans(std::span<const float> rows, std::uint64_t n, std::int32_t clusters, std::int32_t dims,
           vdb_v3::distance_kernel distance_fn, bool cosine);

    // Centre c starts as row `draw()` of the rows, for c = 0 … k − 1; the
    // draws are independent, so two centres may start from the same row.
    void init_centroids(std::mt19937& engine);

    // For rows [begin, end): the label of the centre nearest to the row.
    // The running best starts at the largest finite float and moves only on
    // a strictly smaller distance, so ties keep the lower centre, a NaN
    // distance never wins and a row with no finite distance gets centre 0.
    void assign_labels(std::uint64_t begin, std::uint64_t end);

    // Adds every row to the sums of its label and moves each centre that
    // received rows to the running mean of every row assigned to it in all
    // passes so far. A row holding a NaN or an infinity is not added: it
    // keeps its label but never poisons a centre.
    void update_centroids();

    [[nodiscard]] std::uint64_t rows() const noexcept { return n_; }
    [[nodiscard]] std::int32_t clusters() const noexcept { return clusters_; }
    [[nodiscard]] std::int32_t dims() const noexcept { return dims_; }
    [[nodiscard]] bool cosine() const noexcept { return cosine_; }
    [[nodiscard]] bool needs_init() const noexcept { return needs_init_; }
    [[nodiscard]] const icm::vector<float>& centroids() const noexcept { return centroids_; }
    [[nodiscard]] const icm::vector<std::uint64_t>& counts() const noexcept { return counts_; }
    [[nodiscard]] const icm::vector<std::uint32_t>& labels() const noexcept { return labels_; }
    [[nodiscard]] icm::vector<float> take_centroids() noexcept { return std::move(centroids_); }
    [[nodiscard]] icm::vector<std::uint32_t> take_labels() noexcept { return std::move(labels_); }

private:
    [[nodiscard]] const float* row(std::uint64_t i) const noexcept
    {
        return rows_.data() + i * static_cast<std::uint64_t>(dims_);
    }

    std::span<const float> rows_;
    std::uint64_t n_ = 0;
    icm::vector<float> centroids_;
    icm::vector<std::uint64_t> counts_;
    vdb_v3::distance_kernel distance_fn_;
    std::int32_t clusters_;
    std::int32_t dims_;
    bool cosine_;
    bool needs_init_ = true;
    icm::vector<std::uint32_t> labels_;
    icm::vector<float> sums_;
    // Whether row i holds only finite values; computed once.
    icm::vector<std::uint8_t> finite_;
};

} // namespace algos
