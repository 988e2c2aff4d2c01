#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "heimdall_common/chained_column_view.hpp"
#include "nd/kinds/slice_selectors.hpp"
#include "nd/values/array.hpp"

namespace heimdall_common {

// Runs of consecutive source rows presented as single rows: row i is source
// rows offsets[i] to offsets[i] + lengths[i] - 1, read as one array. A
// spatial column describes the run as one array with an extra spatial axis, a
// sequence column as a sequence of the source's samples. The lengths are
// copied; the column must be owned by a shared pointer.
std::shared_ptr<heimdall::column_view> make_spatial_column(const std::shared_ptr<heimdall::column_view>& column,
                                                           std::vector<std::int64_t> lengths);
std::shared_ptr<heimdall::column_view> make_sequence_column(const std::shared_ptr<heimdall::column_view>& column,
                                                            std::vector<std::int64_t> lengths);

// As the two above, for a column whose source rows of run i all hold the
// value run_values[i] (a grouping's key column, grouped by exact value):
// `run_values` is a dense one-dimensional array of fixed-width numbers, or a
// one-dimensional array of texts (a row may be the missing value), one row
// per run. A range read of runs, and the runs a list names (`runs_at`),
// then give each run as its value repeated over its length (one value
// stored per run) instead of reading the source; every other read goes to
// the source.
std::shared_ptr<heimdall::column_view> make_spatial_column(const std::shared_ptr<heimdall::column_view>& column,
                                                           std::vector<std::int64_t> lengths, nd::array run_values);
std::shared_ptr<heimdall::column_view> make_sequence_column(const std::shared_ptr<heimdall::column_view>& column,
                                                            std::vector<std::int64_t> lengths, nd::array run_values);

namespace impl {

class sequence_column;

class group_column : public chained_column_view {
public:
    group_column(std::shared_ptr<heimdall::column_view> source, std::vector<std::int64_t> lengths);
    // `run_values`: the value every source row of each run holds, one per
    // run (a dense one-dimensional array of fixed-width numbers, or an array
    // of texts), or null.
    group_column(std::shared_ptr<heimdall::column_view> source, std::vector<std::int64_t> lengths,
                 nd::array run_values);

    [[nodiscard]] const std::vector<std::int64_t>& lengths() const noexcept { return *lengths_; }
    [[nodiscard]] const std::vector<std::int64_t>& offsets() const noexcept { return offsets_; }

    icm::shape min_shape() const override { return min_shape_; }
    icm::shape max_shape() const override { return max_shape_; }
    std::int64_t size() const override { return static_cast<std::int64_t>(lengths().size()); }
    std::int64_t sequence_length(std::int64_t row) const override;

    // The whole run, as the source's range read yields it.
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    // One element of the run: the indices address the run first, then the
    // element's own dimensions.
    async::promise<nd::array> request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                             storage::fetch_options options) override;
    // One element of run `row` picked by per-dimension subscripts. The first
    // must pick exactly one element of the run, else heimdall_common::exception
    // "Requesting sequence subrange is not supported"; an element outside the
    // run (past its length, or before it beyond -length) fails with the
    // out-of-range error instead of reading a neighbouring run's row.
    async::promise<nd::array> request_element(std::int64_t row, const nd::dimension_selectors& subscripts,
                                              storage::fetch_options options);
    // One request over the runs' rows, cut into a view of runs; with one
    // value per run, the runs as that value repeated (one
    // nd::impl::repeated_runs_array) and nothing read.
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    // The runs at `rows` (each in [0, size()); repeats and any order kept),
    // when the column holds one value per run: each run that value repeated
    // over its length, as a range read of it gives it, with nothing read
    // (one nd::impl::repeated_runs_array). Nothing when the column has no
    // such values, `rows` is empty or names a row outside the column.
    [[nodiscard]] std::optional<nd::array> runs_at(std::span<const std::int64_t> rows) const;
    // The runs start .. end - 1 (0 <= start < end <= size()) as a range read
    // gives them, made at once, when the column holds one value per run.
    // Nothing otherwise.
    [[nodiscard]] std::optional<nd::array> runs_between(std::int64_t start, std::int64_t end) const;
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;

private:
    // The source rows of runs [b, e).
    std::int64_t first_row(std::int64_t b) const { return offsets_[static_cast<std::size_t>(b)]; }
    std::int64_t end_row(std::int64_t e) const
    {
        return offsets_[static_cast<std::size_t>(e - 1)] + lengths()[static_cast<std::size_t>(e - 1)];
    }

    // Shared with the arrays of repeated run values that reads hand out.
    std::shared_ptr<const std::vector<std::int64_t>> lengths_;
    std::vector<std::int64_t> offsets_;
    // One value per run, or null (see the constructor).
    nd::array run_values_;
    icm::shape max_shape_;
    icm::shape min_shape_;
};

class spatial_column final : public group_column {
public:
    using group_column::group_column;
    // A generic array type of the source's dtype with one more dimension,
    // every extent unknown.
    morvenic_core::type type() const override;
    bool is_sequence() const override { return false; }
};

class sequence_column final : public group_column {
public:
    using group_column::group_column;
    // The sequence of the source's type; morvenic_core::invalid_sequence_of_sequence
    // when the source's type is a sequence itself.
    morvenic_core::type type() const override;
    bool is_sequence() const override { return true; }
};

} // namespace impl

// A sequence column subscripted by a non-empty list of subscripts: the first
// picks elements inside every sequence (a single index picks one element of
// each, leaving a plain column; an element outside a sequence fails with the
// out-of-range error), the rest apply to those elements.
std::shared_ptr<heimdall::column_view> slice_sequence_column(const impl::sequence_column& column,
                                                             const nd::dimension_selectors& subscripts);

} // namespace heimdall_common
