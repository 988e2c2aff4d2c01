#include "nd/binary_kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include <boost/container/container_fwd.hpp>

#include "icm/vector.hpp"
#include "nd/arithmetic.hpp"
#include "nd/arithmetic_ops.hpp"
#include "nd/eval.hpp"
#include "nd/exceptions.hpp"
#include "nd/kernels_cast.hpp"
#include "nd/logical_expressions.hpp"
#include "nd/vector_array.hpp"

namespace nd {

namespace impl {

namespace {

constexpr std::string_view different_shapes = "Can't apply operation on arrays with different shapes.";

template <typename U, typename T>
U bits_of(T v) noexcept
{
    static_assert(sizeof(U) == sizeof(T));
    U bits;
    std::memcpy(&bits, &v, sizeof(U));
    return bits;
}

// A computed element read at another width: integers keep their low bytes
// (after sign or zero extension), floating values convert exactly as
// nd::array::value converts an element of their dtype.
template <typename U, typename T>
U element_as(T v)
{
    if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, __int128>)
        return static_cast<U>(v);
    else
        return nd::array(v).template value<U>(0);
}

template <typename U, typename T>
U read_at_width(T v)
{
    if constexpr (sizeof(U) == sizeof(T) && !std::is_same_v<T, __int128>)
        return bits_of<U>(v);
    else
        return element_as<U>(v);
}

// Calls body with the element function as a callable the compiler can see
// through when it is one of the operators' own, so that the evaluation loops
// are inlined and vectorised; any other function is called through its
// pointer.
template <typename T, typename Body>
void with_known_op(T (*op)(T, T), Body&& body)
{
    if (op == &add_op<T>)
        return body([](T a, T b) { return add_op<T>(a, b); });
    if (op == &subtract_op<T>)
        return body([](T a, T b) { return subtract_op<T>(a, b); });
    if (op == &multiply_op<T>)
        return body([](T a, T b) { return multiply_op<T>(a, b); });
    if constexpr (std::is_floating_point_v<T> || is_f16_element<T>) {
        if (op == &divide_op<T>)
            return body([](T a, T b) { return divide_op<T>(a, b); });
    }
    if (op == &mod_op<T>)
        return body([](T a, T b) { return mod_op<T>(a, b); });
    body(op);
}

template <typename T>
icm::vector<T> uninitialised(std::size_t n)
{
    return n == 0 ? icm::vector<T>() : icm::vector<T>(n, boost::container::default_init);
}

// The operand cast to T and materialised.
template <typename T>
nd::array materialised(const nd::array& operand)
{
    return nd::eval(nd::cast(operand, dtype_of_v<T>));
}

template <typename T>
std::span<const T> elements_of(const nd::array& materialised_operand)
{
    return materialised_operand.typed_data<T>();
}

template <typename T>
auto pair_converter(T (*op)(T, T))
{
    return [op](nd::array l, nd::array r) { return make_binary_kernel<T>(std::move(l), std::move(r), op); };
}

template <typename T, bool scalar_left>
auto scalar_converter(T (*op)(T, T), nd::array scalar)
{
    return [op, scalar = std::move(scalar)](nd::array element) {
        if constexpr (scalar_left)
            return make_binary_kernel<T>(scalar, std::move(element), op);
        else
            return make_binary_kernel<T>(std::move(element), scalar, op);
    };
}

template <typename T>
nd::iterator pair_iterator(T (*op)(T, T), nd::iterator l, nd::iterator r)
{
    using converter_type = decltype(pair_converter<T>(op));
    using walk = chained_iterator<converter_type, nd::iterator, nd::iterator>;
    return nd::iterator::make(walk(pair_converter<T>(op), std::move(l), std::move(r)));
}

template <typename T, bool scalar_left>
nd::iterator scalar_iterator(T (*op)(T, T), nd::array scalar, nd::iterator operand)
{
    using converter_type = decltype(scalar_converter<T, scalar_left>(op, nd::array()));
    using walk = chained_iterator<converter_type, nd::iterator>;
    return nd::iterator::make(walk(scalar_converter<T, scalar_left>(op, std::move(scalar)), std::move(operand)));
}

// The elementwise loop of two materialised operands of equal element count.
template <typename T>
nd::array combine_arrays(const nd::array& l, const nd::array& r, T (*op)(T, T))
{
    const auto a = elements_of<T>(l);
    const auto b = elements_of<T>(r);
    // Ragged operands pass the shape check with their outer extent alone;
    // their materialised elements must still pair up one to one.
    if (a.size() != b.size())
        throw invalid_operation(different_shapes);
    const std::size_t n = a.size();
    icm::vector<T> out = uninitialised<T>(n);
    with_known_op(op, [&](auto f) {
        const T* __restrict x = a.data();
        const T* __restrict y = b.data();
        T* __restrict z = out.data();
        for (std::size_t k = 0; k < n; ++k)
            z[k] = f(x[k], y[k]);
    });
    return make_vector_array_with_shape<T>(std::move(out), l.shape());
}

template <typename T, bool scalar_left>
nd::array combine_with_scalar(const nd::array& a, T s, T (*op)(T, T))
{
    const auto values = elements_of<T>(a);
    const std::size_t n = values.size();
    icm::vector<T> out = uninitialised<T>(n);
    with_known_op(op, [&](auto f) {
        const T* __restrict x = values.data();
        T* __restrict z = out.data();
        for (std::size_t k = 0; k < n; ++k)
            z[k] = scalar_left ? f(s, x[k]) : f(x[k], s);
    });
    return make_vector_array_with_shape<T>(std::move(out), a.shape());
}

} // namespace

// ---- two arrays --------------------------------------------------------

template <typename T, bool dynamic, bool predicate>
template <typename U>
U binary_kernel_expression<T, dynamic, predicate>::raw(std::uint64_t i) const
{
    const T r = right.template value<T>(i);
    const T l = left.template value<T>(i);
    return read_at_width<U>(op(l, r));
}

template <typename T, bool dynamic, bool predicate>
nd::array binary_kernel_expression<T, dynamic, predicate>::subscript(std::uint64_t i) const
{
    nd::array r = right[i];
    nd::array l = left[i];
    return make_binary_kernel<T>(std::move(l), std::move(r), op);
}

template <typename T, bool dynamic, bool predicate>
nd::array binary_kernel_expression<T, dynamic, predicate>::eval() const
{
    const nd::array l = materialised<T>(left);
    const nd::array r = materialised<T>(right);
    return combine_arrays<T>(l, r, op);
}

template <typename T, bool dynamic, bool predicate>
nd::iterator binary_kernel_expression<T, dynamic, predicate>::begin() const
{
    return pair_iterator<T>(op, left.begin(), right.begin());
}

template <typename T, bool dynamic, bool predicate>
nd::iterator binary_kernel_expression<T, dynamic, predicate>::end() const
{
    return pair_iterator<T>(op, left.end(), right.end());
}

// ---- an array and a scalar ---------------------------------------------

template <typename T, bool dynamic, bool scalar_left, bool predicate>
template <typename U>
U binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::raw(std::uint64_t i) const
{
    const T r = right.template value<T>(scalar_left ? i : 0);
    const T l = left.template value<T>(scalar_left ? 0 : i);
    return read_at_width<U>(op(l, r));
}

template <typename T, bool dynamic, bool scalar_left, bool predicate>
nd::array binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::subscript(std::uint64_t i) const
{
    if constexpr (scalar_left) {
        nd::array row = right[i];
        return make_binary_kernel<T>(left, std::move(row), op);
    } else {
        nd::array scalar = right;
        return make_binary_kernel<T>(left[i], std::move(scalar), op);
    }
}

template <typename T, bool dynamic, bool scalar_left, bool predicate>
nd::array binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::eval() const
{
    if constexpr (scalar_left) {
        const T s = left.template value<T>(0);
        const nd::array a = materialised<T>(right);
        return combine_with_scalar<T, true>(a, s, op);
    } else {
        const nd::array a = materialised<T>(left);
        const T s = right.template value<T>(0);
        return combine_with_scalar<T, false>(a, s, op);
    }
}

template <typename T, bool dynamic, bool scalar_left, bool predicate>
nd::iterator binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::begin() const
{
    return scalar_iterator<T, scalar_left>(op, scalar_operand(), array_operand().begin());
}

template <typename T, bool dynamic, bool scalar_left, bool predicate>
nd::iterator binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::end() const
{
    return scalar_iterator<T, scalar_left>(op, scalar_operand(), array_operand().end());
}

// ---- two dynamic arrays ------------------------------------------------

template <typename T, bool predicate>
template <typename U>
U full_dynamic_binary_kernel_expression<T, predicate>::raw(std::uint64_t i) const
{
    const T r = right.template value<T>(i);
    const T l = left.template value<T>(i);
    return read_at_width<U>(op(l, r));
}

template <typename T, bool predicate>
nd::array full_dynamic_binary_kernel_expression<T, predicate>::subscript(std::uint64_t i) const
{
    nd::array r = right[i];
    nd::array l = left[i];
    return make_binary_kernel<T>(std::move(l), std::move(r), op);
}

template <typename T, bool predicate>
nd::iterator full_dynamic_binary_kernel_expression<T, predicate>::begin() const
{
    return pair_iterator<T>(op, left.begin(), right.begin());
}

template <typename T, bool predicate>
nd::iterator full_dynamic_binary_kernel_expression<T, predicate>::end() const
{
    return pair_iterator<T>(op, left.end(), right.end());
}

} // namespace impl

template <typename T>
array make_binary_kernel(array left, array right, T (*op)(T, T))
{
    constexpr nd::dtype d = dtype_of_v<T>;
    constexpr std::uint8_t lazy = array::flag_lazy;
    constexpr std::uint8_t lazy_dynamic = array::flag_lazy | array::flag_dynamic_shape;
    if (left.is_null_value() || right.is_null_value())
        return left;
    const auto at_once = [&] {
        const T r = right.template value<T>(0);
        const T l = left.template value<T>(0);
        return array(op(l, r));
    };
    if (left.ndim() == 0) {
        if (right.ndim() == 0)
            return at_once();
        const std::uint8_t ndim = right.ndim();
        if (right.is_dynamic())
            return array::make_holder<impl::binary_kernel_expression_scalar<T, true, true, false>>(
                ndim, d, lazy_dynamic, std::move(left), std::move(right), op);
        if (right.volume() == 1)
            return at_once();
        return array::make_holder<impl::binary_kernel_expression_scalar<T, false, true, false>>(
            ndim, d, lazy, std::move(left), std::move(right), op);
    }
    if (right.ndim() == 0) {
        const std::uint8_t ndim = left.ndim();
        if (left.is_dynamic())
            return array::make_holder<impl::binary_kernel_expression_scalar<T, true, false, false>>(
                ndim, d, lazy_dynamic, std::move(left), std::move(right), op);
        if (left.volume() == 1)
            return at_once();
        return array::make_holder<impl::binary_kernel_expression_scalar<T, false, false, false>>(
            ndim, d, lazy, std::move(left), std::move(right), op);
    }
    const icm::shape right_shape = right.shape();
    const icm::shape left_shape = left.shape();
    if (!(left_shape == right_shape))
        throw invalid_operation(impl::different_shapes);
    const std::uint8_t ndim = std::max(left.ndim(), right.ndim());
    if (left.is_dynamic() && right.is_dynamic())
        return array::make_holder<impl::full_dynamic_binary_kernel_expression<T, false>>(
            ndim, d, array::flag_dynamic_shape, std::move(left), std::move(right), op);
    if (left.is_dynamic() || right.is_dynamic())
        return array::make_holder<impl::binary_kernel_expression<T, true, false>>(ndim, d, lazy_dynamic,
                                                                                  std::move(left),
                                                                                  std::move(right), op);
    return array::make_holder<impl::binary_kernel_expression<T, false, false>>(ndim, d, lazy, std::move(left),
                                                                               std::move(right), op);
}

#define ND_BINARY_KERNEL_INSTANCE(T) template array make_binary_kernel<T>(array, array, T (*)(T, T));
ND_BINARY_KERNEL_INSTANCE(bool)
ND_BINARY_KERNEL_INSTANCE(std::uint8_t)
ND_BINARY_KERNEL_INSTANCE(std::uint16_t)
ND_BINARY_KERNEL_INSTANCE(std::uint32_t)
ND_BINARY_KERNEL_INSTANCE(std::uint64_t)
ND_BINARY_KERNEL_INSTANCE(std::int8_t)
ND_BINARY_KERNEL_INSTANCE(std::int16_t)
ND_BINARY_KERNEL_INSTANCE(std::int32_t)
ND_BINARY_KERNEL_INSTANCE(std::int64_t)
ND_BINARY_KERNEL_INSTANCE(__int128)
ND_BINARY_KERNEL_INSTANCE(float)
ND_BINARY_KERNEL_INSTANCE(double)
ND_BINARY_KERNEL_INSTANCE(base::half)
ND_BINARY_KERNEL_INSTANCE(base::bfloat16)
#undef ND_BINARY_KERNEL_INSTANCE

} // namespace nd
