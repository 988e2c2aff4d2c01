#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "heimdall/dataset_view.hpp"
#include "heimdall_common/chained_column_view.hpp"
#include "icm/shape.hpp"

namespace heimdall_common {

// A column with another number of rows, L: rows below the wrapped column's
// length n are its rows, rows at or past n are empty placeholders (a none
// array of the column's dtype with the rank of its max_shape, every extent
// 0). Ranges past n never reach the wrapped column; a range across n fetches
// the rows that exist and pads the rest without building placeholders up
// front. n is the wrapped column's length when the column was made (or less
// once the wrapped column has lost rows): a placeholder stays one when the
// wrapped column grows, as the rows past its end an outer join pads with
// must.
class resized_column final : public chained_column_view {
public:
    resized_column(std::shared_ptr<heimdall::column_view> source, std::int64_t length)
        : chained_column_view(std::move(source))
        , length_(length)
        , wrapped_(source_->size())
    {
    }
    // Showing at most `shown` rows of the wrapped column: rows at or past
    // `shown` are placeholders whatever the wrapped column's length.
    resized_column(std::shared_ptr<heimdall::column_view> source, std::int64_t length, std::int64_t shown)
        : chained_column_view(std::move(source))
        , length_(length)
        , wrapped_(std::min(shown, length))
    {
    }

    std::int64_t size() const override { return length_; }
    // 0 for a placeholder row.
    std::int64_t sequence_length(std::int64_t row) const override;
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                             storage::fetch_options options) override;
    async::promise<nd::array> request_sample_variant_a(std::int64_t row, bool decode_stored_bytes,
                                                       storage::fetch_options options) override;
    async::promise<nd::array> request_sample_variant_b(std::int64_t row, std::int64_t first, std::int64_t second,
                                                       storage::fetch_options options) override;
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;

private:
    nd::array placeholder() const;
    // n: the rows of the wrapped column shown as they are.
    std::int64_t wrapped_rows() const { return std::min(wrapped_, source_->size()); }

    std::int64_t length_;
    // The wrapped column's length when this column was made (or the rows
    // it was made to show).
    std::int64_t wrapped_;
};

// Every column of the view at length L (a column already that long is kept
// as it is), as a chained dataset over the view.
std::shared_ptr<heimdall::dataset_view> make_resized_dataset(const std::shared_ptr<heimdall::dataset_view>& view,
                                                             std::int64_t length);

// Every column at length `shown` + 1, showing at most its first `shown`
// rows: row `shown` reads as a placeholder in every column, also when a
// column is or becomes longer. The padding of an outer join's side, whose
// missing-row marker is `shown`, the side's row count when its keys were
// read.
std::shared_ptr<heimdall::dataset_view> make_marker_padded_dataset(const std::shared_ptr<heimdall::dataset_view>& view,
                                                                   std::int64_t shown);

// Every column padded to the length of the longest one; a view without
// columns is returned unchanged.
std::shared_ptr<heimdall::dataset_view> equalize_column_lengths(const std::shared_ptr<heimdall::dataset_view>& view);

namespace impl {

// A fetched block followed by `padding` placeholder rows; with any padding
// the array has a dynamic shape, its rows no longer all alike.
class padded_array {
public:
    padded_array(nd::array block, std::int64_t padding);

    icm::shape shape() const { return shape_; }
    template <typename U>
    U raw(std::uint64_t k) const;
    // A block row, or a none array of the block's row rank past the block.
    nd::array subscript(std::uint64_t i) const;

private:
    nd::array block_;
    icm::shape shape_;
    std::uint64_t rows_;
};

nd::array make_padded_array(nd::array block, std::int64_t padding);

} // namespace impl
} // namespace heimdall_common
