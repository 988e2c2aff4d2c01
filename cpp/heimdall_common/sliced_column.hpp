#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "heimdall_common/chained_column_view.hpp"
#include "nd/kinds/slice_selectors.hpp"

namespace heimdall_common {

// Every sample of a column subscripted by one fixed list of subscripts. An
// empty list, or one of full slices only, gives the column itself; a
// sequence column is subscripted inside its sequences. A list longer than the
// column's sample rank throws invalid_operation "Column \"{}\" can't be indexed
// by {} dimensional index, because it has {} dimension{}.".
std::shared_ptr<heimdall::column_view> make_sliced_column(const std::shared_ptr<heimdall::column_view>& column,
                                                          const nd::dimension_selectors& subscripts);

class sliced_column final : public chained_column_view {
public:
    sliced_column(std::shared_ptr<heimdall::column_view> source, nd::dimension_selectors subscripts,
                  icm::shape min_shape, icm::shape max_shape);

    [[nodiscard]] const nd::dimension_selectors& subscripts() const noexcept { return subscripts_; }

    // Every row stays at its position; only its values change.
    bool keeps_source_positions() const override { return true; }
    // Its length is the wrapped column's.
    bool covers_all_source_rows() const override { return true; }

    icm::shape min_shape() const override { return min_shape_; }
    icm::shape max_shape() const override { return max_shape_; }
    // Bytes cannot be fetched: false, and every byte request throws
    // invalid_operation "Can't fetch bytes of the sliced column.".
    bool is_chunked() const override { return false; }
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    // The row's subscripted sample, then the indices applied to it.
    async::promise<nd::array> request_sample(std::int64_t row, std::span<const std::int64_t> indices,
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
    nd::dimension_selectors subscripts_;
    icm::shape max_shape_;
    icm::shape min_shape_;
};

} // namespace heimdall_common
