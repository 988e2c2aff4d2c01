#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "heimdall_common/chained_column_view.hpp"
#include "nd/values/dtype.hpp"

namespace heimdall_common {

// A column whose samples are converted, lazily, to another element dtype;
// shapes, names and kinds stay the wrapped column's. Bytes cannot be fetched.
class casted_column_view final : public chained_column_view {
public:
    casted_column_view(std::shared_ptr<heimdall::column_view> source, nd::dtype target) noexcept
        : chained_column_view(std::move(source))
        , target_(target)
    {
    }

    static std::shared_ptr<heimdall::column_view> make(const std::shared_ptr<heimdall::column_view>& column,
                                                       nd::dtype target);

    [[nodiscard]] nd::dtype target() const noexcept { return target_; }

    // Every row stays at its position; only its values change.
    bool keeps_source_positions() const override { return true; }
    // Its length is the wrapped column's.
    bool covers_all_source_rows() const override { return true; }

    // A generic type of the target dtype with the wrapped type's sample shape.
    morvenic_core::type type() const override;
    // 0 for a row past the wrapped column's end.
    std::int64_t sequence_length(std::int64_t row) const override;
    // Every row keeps its shape: the wrapped column's answer.
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    // Bytes cannot be fetched: false, and the byte requests throw
    // heimdall::invalid_operation "Can't fetch bytes of the casted column.".
    bool is_chunked() const override { return false; }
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

    nd::dtype target_;
};

} // namespace heimdall_common
