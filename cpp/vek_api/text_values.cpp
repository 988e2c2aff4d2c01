/*
 * Exposes one text row's stored bytes as a one-dimensional str array without copying them. The
 * holder owns the buffer and revokes the reader's request when it dies. Iterators, subscripts and
 * ranges are each given the shared holder, so even a small piece of the text keeps the whole row's
 * bytes in memory.
 */
#include "vek_api/text_values.hpp"

#include "nd/kinds/span_array.hpp"
#include "nd/values/dtype.hpp"
#include "vek_api/sample_values.hpp"

namespace vek_api::impl {

// The extent is taken from the member, since the parameter has been moved from by then; bytes_
// must therefore stay declared before extent_.
tensor_text_holder::tensor_text_holder(std::weak_ptr<const vek::tensor_reader> tensor, std::int64_t row,
                                       vek::tensor_reader::request_token token, base::read_buffer bytes) noexcept
    : tensor_(std::move(tensor))
    , row_(row)
    , token_(token)
    , bytes_(std::move(bytes))
    , extent_(static_cast<std::int64_t>(bytes_.size()))
{
}

tensor_text_holder::~tensor_text_holder()
{
    revoke_sample_on_main(tensor_, row_, token_);
}

template <typename U>
U vek_text_sample::raw(std::uint64_t p) const noexcept
{
    return nd::impl::read_raw<U>(holder_->bytes(), p);
}
ND_RAW_READS(vek_text_sample);

nd::iterator vek_text_sample::begin() const
{
    return nd::impl::span_iterator(holder_, holder_->bytes(), shape(), nd::dtype::str);
}

nd::iterator vek_text_sample::end() const
{
    return nd::impl::span_iterator(holder_, holder_->bytes() + holder_->size(), shape(), nd::dtype::str);
}

nd::array vek_text_sample::subscript(std::uint64_t i) const
{
    return nd::impl::span_subscript(holder_, holder_->bytes(), shape(), nd::dtype::str, i);
}

nd::array vek_text_sample::range(std::uint64_t start, std::uint64_t stop) const
{
    return nd::impl::span_range(holder_, holder_->bytes(), shape(), nd::dtype::str, start, stop);
}

nd::array make_vek_text_sample(std::shared_ptr<const tensor_text_holder> holder)
{
    return nd::array::make_holder<vek_text_sample>(1, nd::dtype::str, nd::array::flag_contiguous, std::move(holder));
}

} // namespace vek_api::impl
