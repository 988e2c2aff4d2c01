#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "heimdall/column_view.hpp"
#include "heimdall/sample_info_holder.hpp"
#include "heimdall_common/chained_column_view.hpp"
#include "heimdall_common/whole_row_reads.hpp"

namespace sqx::impl {

// The common part of the SAMPLE_INFO and SHAPE columns: a column over another
// one (`source`) that answers its name, compression, metadata, links, row
// count and sequence questions, has no chunks and no bytes. It is an adapter
// of one column like every other, so the walks down a chain of adapters
// reach its source. Immutable once made; the column keeps its source alive.
class virtual_column : public heimdall_common::whole_row_reads<virtual_column, heimdall_common::chained_column_view> {
public:
    using whole_row_reads::whole_row_reads;

    // Its own kind of values: not the source's htype.
    std::uint8_t htype() const override;
    bool is_chunked() const override;
    // heimdall::invalid_operation "The column is not chunked." (so does
    // chunks_count).
    std::int64_t max_chunk_size() const override;
    std::vector<std::int64_t> chunk_boundaries() const override;
    // heimdall::invalid_operation "Can't fetch bytes of the virtual column."
    // (so does request_all_bytes).
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    using whole_row_reads::request_sample;
};

// SAMPLE_INFO(x): row i is x's information for sample i, converted from JSON
// (an object gives a dictionary array, null the null value). Its type is the
// JSON column type, its htype json and every row's shape [1]. It is itself
// the sample-information holder of x's records, forwarding to x's holder,
// but does not hand itself out as one.
class sample_info_tensor final : public virtual_column, public heimdall::sample_info_holder {
public:
    // Use make_sample_info_tensor.
    sample_info_tensor(std::shared_ptr<heimdall::column_view> source,
                       std::shared_ptr<heimdall::sample_info_holder> info_holder) noexcept;

    morvenic_core::type type() const override;
    icm::shape min_shape() const override;
    icm::shape max_shape() const override;
    std::uint8_t htype() const override;
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    using virtual_column::request_sample;

    async::promise<icm::const_simd_json> request_sample_info(std::int64_t row, storage::fetch_options options) override;
    async::promise<std::vector<icm::const_simd_json>>
    request_sample_info_range(std::int64_t start, std::int64_t end, storage::fetch_options options) override;
    async::promise<std::vector<icm::const_simd_json>> request_all_sample_info(storage::fetch_options options) override;

private:
    std::shared_ptr<heimdall::sample_info_holder> info_holder_;
};

// SAMPLE_INFO over `column`, which must be owned by a shared pointer
// (std::bad_weak_ptr otherwise). A column that keeps no per-sample
// information is refused with sqx::parser_error "Tensor '{}' has no sample
// info." at once, instead of failing at the first read.
std::shared_ptr<heimdall::column_view> make_sample_info_tensor(heimdall::column_view& column);

// SHAPE(x): row i is x's shape of row i, ranges are x's shapes; its minimum
// and maximum shapes hold the number of dimensions of x's.
class shape_tensor final : public virtual_column {
public:
    using virtual_column::virtual_column;

    morvenic_core::type type() const override;
    icm::shape min_shape() const override;
    icm::shape max_shape() const override;
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    using virtual_column::request_sample;
};

std::shared_ptr<heimdall::column_view> make_shape_tensor(heimdall::column_view& column);

} // namespace sqx::impl
