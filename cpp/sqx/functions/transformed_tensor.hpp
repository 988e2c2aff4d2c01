#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "heimdall/column_view.hpp"
#include "heimdall_common/whole_row_reads.hpp"
#include "query_core/functor.hpp"

namespace sqx::impl {

// The virtual column of a computed selection that reads two or more source
// columns (`a + b AS s`, `x + SHAPE(x)[0] AS y`). Nothing is stored or
// cached: every read asks each source for the same rows, all before waiting
// for any, and runs the functor over the joined rows in a continuation on
// the main queue, so a caller must never wait for a read while it runs on
// the main queue itself. Immutable once made; requests may come from any
// thread, and each in-flight read keeps what it needs alive by copies.
class transformed_tensor final : public heimdall_common::whole_row_reads<transformed_tensor, heimdall::column_view> {
public:
    using range_functor = query_core::generic_functor<nd::array>::range_functor;

    // `sources` in the order the expression names them (at least one);
    // `length` is at most the shortest source's size, so no read goes past
    // any source.
    transformed_tensor(std::vector<std::shared_ptr<heimdall::column_view>> sources, query_core::data_map inputs,
                       range_functor functor, std::string name, icm::shape min_shape, icm::shape max_shape,
                       std::int64_t length);

    [[nodiscard]] const std::vector<std::shared_ptr<heimdall::column_view>>& sources() const noexcept
    {
        return sources_;
    }

    const std::string& name() const override { return name_; }
    // A generic type of the functor's declared result type.
    morvenic_core::type type() const override;
    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override { return min_shape_; }
    icm::shape max_shape() const override { return max_shape_; }
    std::int64_t size() const override { return length_; }
    // The first source's with one source or a class-label result (so class
    // names survive the computation); otherwise empty.
    nd::dict metadata() const override;
    bool is_sequence() const override;
    // What the expression makes of the sources' sequence lengths of the row.
    std::int64_t sequence_length(std::int64_t row) const override;
    std::uint8_t htype() const override { return static_cast<std::uint8_t>(functor_.htype); }
    // Throws heimdall_common::exception "Links info is not available for transformed tensors.".
    std::shared_ptr<heimdall::links_info_holder> links_info() override;
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    // The one source's bytes when the functor passes its values through;
    // otherwise false and the byte requests throw heimdall::invalid_operation
    // "Can't fetch bytes of the virtual tensor.".
    bool is_chunked() const override;
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
    // The one source's chunks; over several sources the chunk questions
    // throw heimdall::invalid_operation "Virtual tensor is not chunked.".
    bool has_chunk_sizes() const override;
    std::int64_t max_chunk_size() const override;
    std::vector<std::int64_t> chunk_boundaries() const override;
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    using whole_row_reads::request_sample;
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    // The computed rows: like a stored column's shape answers they have the
    // rows' shapes, and the functor is not run over placeholders, which could
    // fail where the values do not (a division).
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;

private:
    // The functor over the joined source reads, whose first row is `start`;
    // a single-row read answers element 0 of the result.
    async::promise<nd::array> evaluated(std::vector<async::promise<nd::array>> reads, std::int64_t start,
                                        bool one_row) const;
    void refuse_bytes() const;

    std::vector<std::shared_ptr<heimdall::column_view>> sources_;
    query_core::data_map inputs_;
    range_functor functor_;
    std::string name_;
    icm::shape max_shape_;
    icm::shape min_shape_;
    std::int64_t length_;
};

} // namespace sqx::impl
