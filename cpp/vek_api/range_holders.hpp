#pragma once

#include <cstdint>
#include <memory>

#include "icm/shape.hpp"
#include "vek/range_reads.hpp"
#include "vek/tensor_reader.hpp"

namespace vek_api::impl {

// Revokes the range request [first, end) of `token` at the tensor, on the
// main queue (at once when already there), when the tensor still exists
// then. Token 0 stands for no registered request: nothing is revoked.
void revoke_range_on_main(std::weak_ptr<const vek::tensor_reader> tensor, std::int64_t first, std::int64_t end,
                          vek::tensor_reader::request_token token) noexcept;

// The registered request of a row range [first_row, first_row + rows) at
// `tensor` (the tensor the range was loaded from; `token` names the request
// there, 0 for a load that registered none): holding it keeps the range's
// chunks loaded (the `vek::loaded_range` the request produced). Range arrays and their copies share one holder; when
// the last goes the chunks go back to the cache and the request is revoked
// at the reader, once, on the main queue. `Shapes` tells which array family
// holds it (true for shape arrays); both are the same otherwise. Immutable
// once made, so any thread may read it; the last owner may be on any thread.
template <bool Shapes>
class tensor_range_holder {
public:
    tensor_range_holder(std::weak_ptr<const vek::tensor_reader> source, std::uint32_t rows, std::int64_t first,
                        std::shared_ptr<const vek::loaded_range> loaded, vek::tensor_reader::request_token request)
        : tensor(std::move(source))
        , shape{static_cast<std::int64_t>(rows)}
        , first_row(first)
        , token(request)
        , range_(std::move(loaded))
    {
    }
    tensor_range_holder(const tensor_range_holder&) = delete;
    tensor_range_holder& operator=(const tensor_range_holder&) = delete;
    ~tensor_range_holder()
    {
        range_.reset();
        revoke_range_on_main(std::move(tensor), first_row, end_row(), token);
    }

    [[nodiscard]] std::int64_t rows() const noexcept { return shape[0]; }
    [[nodiscard]] std::int64_t end_row() const noexcept { return first_row + rows(); }

    std::weak_ptr<const vek::tensor_reader> tensor;
    const icm::shape shape; // one extent: the row count
    const std::int64_t first_row;
    const vek::tensor_reader::request_token token;

private:
    std::shared_ptr<const vek::loaded_range> range_;
};

} // namespace vek_api::impl
