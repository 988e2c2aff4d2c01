#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall_common/whole_row_reads.hpp"
#include "icm/vector.hpp"

namespace heimdall_common {

namespace impl {

// A column of numbers held in memory, one per row: "_order_score_"
// (float) and "frame_number" (long). Every request answers at once; range
// and byte reads share the values instead of copying them. The interface's
// callers normalise rows; the column also does on entry.
template <typename T>
class scalar_column final : public whole_row_reads<scalar_column<T>, heimdall::column_view> {
public:
    scalar_column(std::string name, std::shared_ptr<const icm::vector<T>> values) noexcept;

    const std::string& name() const override { return name_; }
    // The values, shared: a column of another name may show them too.
    [[nodiscard]] const std::shared_ptr<const icm::vector<T>>& values() const noexcept { return owner_; }
    morvenic_core::type type() const override;
    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override { return icm::shape{1}; }
    icm::shape max_shape() const override { return icm::shape{1}; }
    std::int64_t size() const override { return static_cast<std::int64_t>(owner_->size()); }
    nd::dict metadata() const override;
    bool is_sequence() const override { return false; }
    // Throws heimdall_common::exception "sequence_length is not applicable to non-sequence column.".
    std::int64_t sequence_length(std::int64_t row) const override;
    // Throws heimdall_common::exception "Links info is not available for scalar column.".
    std::shared_ptr<heimdall::links_info_holder> links_info() override;
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    bool is_chunked() const override { return true; }
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
    // The whole column is one chunk.
    bool has_chunk_sizes() const override { return true; }
    std::int64_t max_chunk_size() const override { return size() * static_cast<std::int64_t>(sizeof(T)); }
    std::vector<std::int64_t> chunk_boundaries() const override { return {size()}; }
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    using whole_row_reads<scalar_column<T>, heimdall::column_view>::request_sample;
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;

private:
    std::string name_;
    std::shared_ptr<const icm::vector<T>> owner_;
};

extern template class scalar_column<float>;
extern template class scalar_column<long>;

} // namespace impl

// The values are moved into the column's shared owner.
std::shared_ptr<heimdall::column_view> make_scalar_column(std::string name, icm::vector<float> values);
std::shared_ptr<heimdall::column_view> make_scalar_column(std::string name, icm::vector<long> values);

// A dataset view that is a list of columns and nothing else; its JSON form is
// an empty object.
std::shared_ptr<heimdall::dataset_view>
make_dataset_with_columns(const icm::vector<std::shared_ptr<heimdall::column_view>>& columns);

} // namespace heimdall_common
