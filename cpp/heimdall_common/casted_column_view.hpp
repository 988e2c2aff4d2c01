#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "heimdall_common/chained_column_view.hpp"
#include "nd/dtype.hpp"

namespace heimdall_common {

// A column whose samples are converted, lazily, to another element dtype;
// shapes, names and kinds stay the wrapped column's. Bytes cannot be fetched.
class casted_column_view final : public chained_column_view {
public:
    casted_column_view(std::shared_ptr<heimdall::column_view> source, nd::dtype target) noexcept
        : source_(std::move(source)), target_(target)
    {
    }

    static std::shared_ptr<heimdall::column_view> make(const std::shared_ptr<heimdall::column_view>& column,
                                                       nd::dtype target);

    [[nodiscard]] nd::dtype target() const noexcept { return target_; }

    std::shared_ptr<heimdall::column_view> source() const override { return source_; }
    std::shared_ptr<heimdall::column_view> delegate() const override { return source_; }
    // Every row stays at its position; only its values change.
    bool keeps_source_positions() const override { return true; }

    // A generic type of the target dtype with the wrapped type's sample shape.
    morvenic_core::type type() const override;
    icm::shape min_shape() const override { return source_->min_shape(); }
    icm::shape max_shape() const override { return source_->max_shape(); }
    std::int64_t size() const override { return source_->size(); }
    bool is_sequence() const override { return source_->is_sequence(); }
    // 0 for a row past the wrapped column's end.
    std::int64_t sequence_length(std::int64_t row) const override;
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    // Bytes cannot be fetched: false, and the byte requests throw
    // heimdall::invalid_operation "Can't fetch bytes of the casted column.".
    bool is_chunked() const override { return false; }
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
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
    async::promise<nd::array> cast(async::promise<nd::array> read) const;

    std::shared_ptr<heimdall::column_view> source_;
    nd::dtype target_;
};

} // namespace heimdall_common
