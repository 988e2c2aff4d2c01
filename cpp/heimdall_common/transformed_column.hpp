#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "heimdall/column_view.hpp"
#include "heimdall_common/forwarding_column_view.hpp"
#include "heimdall_common/source_index_face.hpp"
#include "heimdall_common/whole_row_reads.hpp"
#include "query_core/functor.hpp"
#include "query_core/index_holder.hpp"

namespace heimdall_common {

// The compiled expression of a computed selection, evaluated over a range
// of rows.
using range_functor = query_core::generic_functor<nd::array>::range_functor;

// A shape request of any column answers an array that has the row's shape
// (stored columns answer placeholders without values); computed columns
// answer their computed rows. These turn such an answer into the shape
// itself: a one-dimensional int64 array per row.
nd::array shape_of_value(const nd::array& value);
nd::array shapes_of_rows(const nd::array& rows);

// A virtual column whose expression reads no column: its values depend on
// the row numbers only and are computed on the calling thread, so the
// functor's exceptions are thrown by the request itself.
class nullary_transformed_column final : public whole_row_reads<nullary_transformed_column, heimdall::column_view> {
public:
    nullary_transformed_column(range_functor functor, query_core::data_map data, std::string name, std::int64_t length,
                               icm::shape min_shape, icm::shape max_shape);

    const std::string& name() const override { return name_; }
    // A generic type of the functor's result type.
    morvenic_core::type type() const override;
    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override { return min_shape_; }
    icm::shape max_shape() const override { return max_shape_; }
    std::int64_t size() const override { return length_; }
    nd::dict metadata() const override;
    bool is_sequence() const override { return false; }
    // Throws heimdall_common::exception "Virtual columns are not sequences.".
    std::int64_t sequence_length(std::int64_t row) const override;
    std::uint8_t htype() const override { return static_cast<std::uint8_t>(functor_.htype); }
    // Throws heimdall_common::exception "Links info is not available for virtual columns.".
    std::shared_ptr<heimdall::links_info_holder> links_info() override;
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    // Bytes cannot be fetched: false, and the byte requests throw
    // heimdall::invalid_operation "Can't fetch bytes of the virtual column.".
    bool is_chunked() const override { return false; }
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
    // Not chunked: false, and the chunk questions throw
    // heimdall::invalid_operation "Virtual column is not chunked.".
    bool has_chunk_sizes() const override { return false; }
    std::int64_t max_chunk_size() const override;
    std::vector<std::int64_t> chunk_boundaries() const override;
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    using whole_row_reads::request_sample;
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;

private:
    // The functor over rows [start, end).
    nd::array evaluate(std::int64_t start, std::int64_t end) const;

    query_core::data_map data_;
    range_functor functor_;
    std::string name_;
    icm::shape min_shape_;
    icm::shape max_shape_;
    std::int64_t length_;
};

// A virtual column whose expression reads one source column: every read
// fetches the source's rows and evaluates the functor over them in the
// continuation. Its index face lets the source's index serve ORDER BY over
// the expression.
class unary_transformed_column final
    : public whole_row_reads<unary_transformed_column, source_index_face<forwarding_column_view>> {
public:
    unary_transformed_column(range_functor functor, query_core::data_map data, std::string name,
                             std::shared_ptr<heimdall::column_view> source);

    const std::string& name() const override { return name_; }
    morvenic_core::type type() const override;
    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override { return {}; }
    icm::shape max_shape() const override { return {}; }
    std::uint8_t htype() const override { return static_cast<std::uint8_t>(functor_.htype); }
    std::shared_ptr<heimdall::links_info_holder> links_info() override;
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    // The source's bytes are this column's when the functor says so and the
    // source can fetch them; otherwise the byte requests throw
    // heimdall::invalid_operation "Can't fetch bytes of the virtual column.".
    bool is_chunked() const override;
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    using whole_row_reads::request_sample;
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;

    // False under a WHERE filter or for an order that is not a column
    // reference; otherwise the source index's answer for ORDER BY this
    // column's expression.
    bool can_order_by(const query_core::top_k_request& request) const override;
    async::promise<icm::vector<query_core::query_result>>
    top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
          std::shared_ptr<const icm::roaring> allowed_rows) override;

private:
    // The functor over fetched rows, in a continuation.
    async::promise<nd::array> evaluated(async::promise<nd::array> rows, std::int64_t start, bool one_row);
    void refuse_bytes() const;

    query_core::data_map data_;
    range_functor functor_;
    std::string name_;
};

} // namespace heimdall_common
