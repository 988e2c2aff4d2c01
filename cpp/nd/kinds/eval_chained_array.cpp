#include "nd/kinds/eval_chained_array.hpp"

#include "nd/kinds/span_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/shape_dtype_helpers.hpp"

namespace nd::impl {

template <typename U>
U chained_eval_array::raw(std::uint64_t i) const noexcept
{
    return read_raw<U>(state_->data, i);
}
ND_RAW_READS(chained_eval_array);

nd::iterator chained_eval_array::begin() const
{
    const auto d = state_->first.dtype();
    return nd::iterator::strided(state_, state_->data, row_step(state_->shape, d), row_shape(state_->shape), d);
}

nd::iterator chained_eval_array::end() const
{
    const auto d = state_->first.dtype();
    return nd::iterator::strided(state_, state_->data + state_->size, row_step(state_->shape, d),
                                 row_shape(state_->shape), d);
}

nd::array chained_eval_array::subscript(std::uint64_t i) const
{
    return span_subscript(state_, state_->data, state_->shape, state_->first.dtype(), i);
}

nd::array chained_eval_array::range(std::uint64_t start, std::uint64_t stop) const
{
    return span_range(state_, state_->data, state_->shape, state_->first.dtype(), start, stop);
}

nd::array make_chained_eval_array(nd::array source, nd::array first, std::uint64_t byte_size, icm::shape shape)
{
    auto state = std::make_shared<chained_eval_array::holder>();
    state->source = std::move(source);
    state->first = std::move(first);
    state->data = state->first.data().data();
    state->size = byte_size;
    state->shape = std::move(shape);
    const auto d = state->first.dtype();
    const auto ndim = nd::array::ndim_of(state->shape);
    return nd::array::make_holder<chained_eval_array>(
        ndim, d, nd::array::flag_contiguous, std::shared_ptr<const chained_eval_array::holder>(std::move(state)));
}

} // namespace nd::impl
