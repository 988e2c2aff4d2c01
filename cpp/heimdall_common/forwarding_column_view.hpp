#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "heimdall/column_view.hpp"

namespace heimdall_common {

// The base of a column that presents one other column (the source): every
// operation a column must answer is handed to the source unchanged, with the
// rows and arguments as given. An adapter overrides only what it changes; an
// adapter that moves, drops or adds rows must override size() and every
// operation that takes rows. The optional faces (per-sample information,
// index, statistics, estimated size, link operations) keep the column
// interface's defaults: the source's faces answer for the source's rows and
// values, so an adapter hands one on only by overriding it (source_index_face
// is the index face of an adapter whose rows the source's index can serve).
class forwarding_column_view : public heimdall::column_view {
public:
    explicit forwarding_column_view(std::shared_ptr<heimdall::column_view> source) noexcept : source_(std::move(source))
    {
    }

    // The wrapped column.
    [[nodiscard]] const std::shared_ptr<heimdall::column_view>& source() const noexcept { return source_; }

    const std::string& name() const override;
    morvenic_core::type type() const override;
    std::uint8_t sample_compression() const override;
    icm::shape min_shape() const override;
    icm::shape max_shape() const override;
    std::int64_t size() const override;
    nd::dict metadata() const override;
    bool is_sequence() const override;
    std::int64_t sequence_length(std::int64_t row) const override;
    std::uint8_t htype() const override;
    std::shared_ptr<heimdall::links_info_holder> links_info() override;
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    bool is_chunked() const override;
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
    bool has_chunk_sizes() const override;
    std::int64_t max_chunk_size() const override;
    std::vector<std::int64_t> chunk_boundaries() const override;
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

protected:
    // Immutable once constructed; the adapter keeps the source alive.
    std::shared_ptr<heimdall::column_view> source_;
};

} // namespace heimdall_common
