#include "nd/kinds/masked_array.hpp"

#include <algorithm>
#include <typeinfo>
#include <utility>

#include "nd/kinds/none_array.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace impl {

template <typename U>
U masked_array::raw(std::uint64_t i) const
{
    return subscript(i).value<U>(0);
}
ND_RAW_READS(masked_array);

array masked_array::subscript(std::uint64_t i) const
{
    if (i >= rows()) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(rows()));
    }
    if (!state_->missing.empty() && state_->missing[i] != 0) {
        return make_none_array(0, state_->missing_dtype);
    }
    const nd::dtype d = state_->values.dtype();
    const std::size_t width = dtype_size(d);
    return array::inline_value(d, state_->values.data().subspan(i * width, width));
}

} // namespace impl

array make_masked_array(array values, icm::vector<std::uint8_t> missing, nd::dtype missing_dtype)
{
    if (values.ndim() != 1 || !values.is_contiguous() || !is_arithmetic(values.dtype())) {
        throw invalid_operation("A masked array needs one contiguous dimension of numbers.");
    }
    if (!missing.empty() && missing.size() != values.size()) {
        throw invalid_operation("A masked array needs one flag per row.");
    }
    const bool any = std::any_of(missing.begin(), missing.end(), [](std::uint8_t m) { return m != 0; });
    const bool all =
        !missing.empty() && std::all_of(missing.begin(), missing.end(), [](std::uint8_t m) { return m != 0; });
    auto state = std::make_shared<impl::masked_array::holder_t>();
    // A list of such rows takes its dtype from its first present row, or
    // from its first row when none is present.
    const nd::dtype d = all ? missing_dtype : values.dtype();
    state->values = std::move(values);
    if (any) {
        state->missing = std::move(missing);
    }
    state->missing_dtype = missing_dtype;
    return array::make_holder<impl::masked_array>(
        1, d, array::flag_dynamic_shape, std::shared_ptr<const impl::masked_array::holder_t>(std::move(state)));
}

const impl::masked_array::holder_t* masked_parts_of(const array& a) noexcept
{
    const array::holder_* h = a.holder();
    if (h == nullptr || typeid(*h) != typeid(array::concrete_holder_<impl::masked_array>)) {
        return nullptr;
    }
    return &static_cast<const array::concrete_holder_<impl::masked_array>&>(*h).impl().state();
}

} // namespace nd
