#pragma once

// The lazy elementwise map of one array: element i of the kernel is the
// function applied to element i of the inner array, computed at each read,
// evaluation or copy and never cached. Casts, absolute values and square
// roots are all this one kind, held in one shared block (the expression is
// larger than an array's inline storage). Holders are never written after
// construction, so arrays sharing one kernel may be read from any thread.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/kernels/kernel_iterator.hpp"
#include "nd/kernels/logical_expressions.hpp"
#include "nd/kernels/unary_ops.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/element_conversion.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/iterator.hpp"

namespace nd {

namespace impl {

template <typename From, typename To>
class unary_kernel_expression {
public:
    using function_type = To (*)(From);

    unary_kernel_expression(nd::array inner, function_type function) noexcept
        : inner_(std::move(inner))
        , function_(function)
    {
    }

    // The kernel array over `operand`: dtype To's, the operand's number of
    // dimensions, flags 0x0C plus the operand's dynamic-shape bit, one
    // shared block. Reads nothing. A missing value (a missing row of a
    // nullable column) maps to a missing value of To: there is no element
    // to apply the function to.
    static nd::array make(nd::array operand, function_type function)
    {
        if (operand.is_null_value()) {
            return make_none_array(operand.ndim(), dtype_of_v<To>);
        }
        const std::uint8_t ndim = operand.ndim();
        const std::uint8_t flags = static_cast<std::uint8_t>((operand.flags() & array::flag_dynamic_shape) |
                                                             array::flag_lazy | array::flag_lazy_copy);
        return array::make_holder<unary_kernel_expression>(ndim, dtype_of_v<To>, flags, std::move(operand), function);
    }

    // What iterators apply to each inner element: the kernel over it.
    static auto converter(function_type function)
    {
        return [function](nd::array element) { return make(std::move(element), function); };
    }

    icm::shape shape() const { return inner_.shape(); }

    // The read at To's width converts inner element i; every other width
    // (and every width of an int128 kernel) reads the element from its
    // sub-array's kernel, converted to U's type by value.
    template <typename U>
    U raw(std::uint64_t i) const
    {
        if constexpr (sizeof(U) == sizeof(To) && !std::is_same_v<To, __int128>) {
            // nd::array::value walks the rows of a dynamic inner array itself.
            const To v = function_(inner_.value<From>(i));
            U bits;
            std::memcpy(&bits, &v, sizeof(U));
            return bits;
        } else {
            if (inner_.is_dynamic()) {
                return make(inner_, function_).template value<U>(i);
            }
            const icm::shape s = inner_.shape();
            if (s.empty()) {
                // A kernel of no dimensions holds one element.
                if (i != 0) {
                    throw index_out_of_bounds(static_cast<std::int64_t>(i), 1);
                }
                return eval().template value<U>(0);
            }
            const auto row = static_cast<std::uint64_t>(s.volume(1, s.size()));
            if (row == 0) {
                throw index_out_of_bounds(static_cast<std::int64_t>(i), 0);
            }
            return make(inner_[i / row], function_).template value<U>(i % row);
        }
    }

    nd::array subscript(std::uint64_t i) const { return make(inner_[i], function_); }

    nd::iterator begin() const { return chained(false); }
    nd::iterator end() const { return chained(true); }

    // The conversion of nd::cast for this pair. The evaluation loops call it
    // inline (so that they vectorise) when it is the kernel's function.
    static To converted(From v) noexcept { return convert_element<To>(v); }

    // The inner array evaluated once, then one typed pass over its elements:
    // no per-element virtual call or dtype switch.
    nd::array eval() const
    {
        const nd::array e = nd::eval(inner_);
        const std::span<const From> source = e.typed_data<From>();
        icm::vector<To> values;
        if (!source.empty()) {
            values.resize(source.size(), boost::container::default_init);
            apply(source, reinterpret_cast<std::uint8_t*>(values.data()), source.size());
        }
        icm::shape s = e.shape();
        // One element without dimensions stays an inline scalar, as stored
        // scalars are.
        if (s.empty() && values.size() == 1) {
            return nd::array(values[0]);
        }
        return impl::make_vector_array_with_shape<To>(std::move(values), std::move(s));
    }

    // Writes the converted elements from the start of `destination`; only as
    // many whole elements as fit are written, never past its end.
    void copy_data(std::span<std::uint8_t> destination) const
    {
        const nd::array e = nd::eval(inner_);
        const std::span<const From> source = e.typed_data<From>();
        apply(source, destination.data(), std::min(source.size(), destination.size() / sizeof(To)));
    }

    template <typename V>
    nd::array stride(icm::index_mapping_t<V>&&) const
    {
        throw_stride_not_implemented();
    }

    [[nodiscard]] const nd::array& inner() const noexcept { return inner_; }
    [[nodiscard]] function_type function() const noexcept { return function_; }

private:
    // Writes f of the first n source elements to `out` (To values, packed;
    // neither side need be aligned for its type).
    template <typename F>
    static void apply_with(std::span<const From> source, std::uint8_t* out, std::size_t n, F f)
    {
        const auto* in = reinterpret_cast<const std::uint8_t*>(source.data());
        // Blocks of a fixed count, which the compiler vectorises at -O2.
        constexpr std::size_t block = 16;
        std::size_t k = 0;
        for (; k + block <= n; k += block) {
            From x[block];
            To y[block];
            std::memcpy(x, in + k * sizeof(From), sizeof x);
            for (std::size_t j = 0; j < block; ++j) {
                y[j] = f(x[j]);
            }
            std::memcpy(out + k * sizeof(To), y, sizeof y);
        }
        for (; k < n; ++k) {
            From x;
            std::memcpy(&x, in + k * sizeof(From), sizeof(From));
            const To y = f(x);
            std::memcpy(out + k * sizeof(To), &y, sizeof(To));
        }
    }

    void apply(std::span<const From> source, std::uint8_t* out, std::size_t n) const
    {
        if (function_ == &converted) {
            return apply_with(source, out, n, [](From x) { return convert_element<To>(x); });
        }
        check_unary_elements(function_, source.first(n));
        with_known_unary_op(function_, [&](auto f) { apply_with(source, out, n, f); });
    }

    nd::iterator chained(bool at_end) const
    {
        using converter_type = decltype(converter(function_));
        return nd::iterator::make(
            chained_iterator<converter_type, nd::iterator>(converter(function_), owning_iterator(inner_, at_end)));
    }

    nd::array inner_;
    function_type function_;
};

} // namespace impl

// The kernel over `operand` that applies `function` to each element, lazily:
// dtype To's, the operand's ndim and dynamic-shape bit, flags 0x0C. Reads
// nothing of the operand and does not check its dtype: the caller passes an
// operand of From's dtype.
template <typename From, typename To>
array make_unary_kernel(array operand, To (*function)(From))
{
    return impl::unary_kernel_expression<From, To>::make(std::move(operand), function);
}

} // namespace nd
