/*
 * Provides the array values that read an uncompressed sample straight from the buffer the reader
 * delivered, and a second kind that has only a shape. make_vek_sample wraps a tensor_holder, and
 * every iterator, row or range taken from the value is given that same holder. When the last owner
 * lets go, the holder's destructor posts the revoke of the sample request to the main queue.
 */
#include "vek_api/sample_values.hpp"

#include "async/queue.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/span_array.hpp"

namespace vek_api::impl {

// The members depend on their declaration order: shape_ is built from extents_, so extents_ must
// come first. bytes_ is initialised before dtype_, which is why it tests the parameter and not the
// member.
tensor_holder::tensor_holder(std::weak_ptr<const vek::tensor_reader> source, std::int64_t sample,
                             vek::tensor_reader::request_token token, base::read_buffer bytes,
                             std::vector<std::uint32_t> extents, nd::dtype dtype)
    : source_(std::move(source))
    , sample_(sample)
    , token_(token)
    // Stored bool bytes other than 0 and 1 read as true, as everywhere else.
    , bytes_(dtype == nd::dtype::boolean ? nd::impl::sound_bool_bytes(std::move(bytes)) : std::move(bytes))
    , extents_(std::move(extents))
    , shape_(std::span<const std::uint32_t>(extents_))
    , dtype_(dtype)
{
}

void revoke_sample_on_main(std::weak_ptr<const vek::tensor_reader> source, std::int64_t sample,
                           vek::tensor_reader::request_token token) noexcept
{
    // This is called from a destructor and is noexcept, so an exception from posting the task
    // would end the process if it were not caught here.
    try {
        // The task carries the weak pointer, so a waiting revoke does not keep the tensor alive.
        async::run_on_main([source = std::move(source), sample, token] {
            if (const auto tensor = source.lock()) {
                tensor->revoke_sample_request(sample, 0, token);
            }
        });
    } catch (...) {
        // The request stays registered until the tensor goes; the bytes
        // belong to whoever held them.
    }
}

tensor_holder::~tensor_holder()
{
    revoke_sample_on_main(source_, sample_, token_);
}

template <typename U>
U vek_sample::raw(std::uint64_t i) const noexcept
{
    return nd::impl::read_raw<U>(holder_->bytes().data(), i);
}
ND_RAW_READS(vek_sample);

nd::iterator vek_sample::begin() const
{
    return nd::impl::span_iterator(holder_, holder_->bytes().data(), holder_->shape(), holder_->dtype());
}

nd::iterator vek_sample::end() const
{
    const auto bytes = holder_->bytes();
    // The end lies one past the last byte, with the same shape and dtype as begin(), so the two
    // iterators are comparable. An empty sample has both at the same place.
    return nd::impl::span_iterator(holder_, bytes.data() + bytes.size(), holder_->shape(), holder_->dtype());
}

nd::array vek_sample::subscript(std::uint64_t i) const
{
    return nd::impl::span_subscript(holder_, holder_->bytes().data(), holder_->shape(), holder_->dtype(), i);
}

nd::array vek_sample::range(std::uint64_t start, std::uint64_t stop) const
{
    return nd::impl::span_range(holder_, holder_->bytes().data(), holder_->shape(), holder_->dtype(), start, stop);
}

nd::array make_vek_sample(std::shared_ptr<const tensor_holder> holder)
{
    // Both are read before the call because the holder is moved in its argument list, where the
    // order of evaluation is not fixed.
    const auto ndim = static_cast<std::uint8_t>(holder->shape().size());
    const auto dtype = holder->dtype();
    return nd::array::make_holder<vek_sample>(ndim, dtype, nd::array::flag_contiguous, std::move(holder));
}

nd::array vek_shape_sample::subscript(std::uint64_t) const
{
    // This also keeps begin() + 1 from passing the end of an empty shape. A shape of 4, 3, 2 gives
    // 3, 2; a shape of 5 gives the empty shape, and the empty shape gives itself.
    if (shape_.size() <= 1) {
        return make_vek_shape_sample(icm::shape());
    }
    return make_vek_shape_sample(icm::shape::from_range(shape_.begin() + 1, shape_.end()));
}

nd::array make_vek_shape_sample(icm::shape shape)
{
    const auto ndim = static_cast<std::uint8_t>(shape.size());
    return nd::array::make_holder<vek_shape_sample>(ndim, nd::dtype::uint8, 0, std::move(shape));
}

} // namespace vek_api::impl
