#include "nd/kernels/logical.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "icm/bit_vector.hpp"
#include "icm/vector.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/logical_expressions.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace impl {

namespace {

using binary_converter = nd::array (*)(nd::array&&, nd::array&&);
using unary_converter = nd::array (*)(nd::array&&);

nd::array and_of(nd::array&& a, nd::array&& b)
{
    return logical_and(std::move(a), std::move(b));
}

nd::array or_of(nd::array&& a, nd::array&& b)
{
    return logical_or(std::move(a), std::move(b));
}

nd::array not_of(nd::array&& a)
{
    return logical_not(std::move(a));
}

// Elements under one index of the first dimension: the row volume of the
// first operand (1 for a one-dimensional operand).
std::pair<std::uint64_t, std::uint64_t> split_row(const nd::array& operand, std::uint64_t i)
{
    const icm::shape s = operand.shape();
    const std::int64_t inner = s.size() > 1 ? s.volume(1, s.size()) : 1;
    if (inner <= 0) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), 0);
    }
    const auto v = static_cast<std::uint64_t>(inner);
    return {i / v, i % v};
}

template <typename T>
bool is_zero(T v) noexcept
{
    if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
        return v.to_float() == 0.0f;
    } else {
        return v == T{0};
    }
}

// One byte per element of e: 1 where the element is zero.
void negate_elements(const nd::array& e, std::uint8_t* destination)
{
    const auto bytes = e.data();
    visit_dtype(e.dtype(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, nd::dict> ||
                      std::is_same_v<T, std::span<const std::uint8_t>>) {
            throw non_numeric_dtype(dtype_name(e.dtype()));
        } else {
            // bool elements are read as their stored bytes.
            using stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
            const std::size_t n = bytes.size() / sizeof(T);
            for (std::size_t k = 0; k < n; ++k) {
                stored v;
                std::memcpy(&v, bytes.data() + k * sizeof(T), sizeof(T));
                destination[k] = is_zero<stored>(v) ? 1 : 0;
            }
        }
    });
}

std::size_t numeric_count(const nd::array& e)
{
    if (to_code(e.dtype()) > 16) {
        throw unknown_dtype();
    }
    if (is_non_numeric(e.dtype())) {
        throw non_numeric_dtype(dtype_name(e.dtype()));
    }
    return e.data().size() / dtype_size(e.dtype());
}

// Either operand may hold null rows, and the combination holds them where
// neither operand decides it: the result is ragged when either operand is,
// so that a NOT over it tests its rows instead of flipping their bits.
std::uint8_t binary_flags(const nd::array& first, const nd::array& second)
{
    return (first.flags() | second.flags()) & nd::array::flag_dynamic_shape;
}

std::uint8_t not_flags(const nd::array& operand)
{
    return nd::array::flag_lazy | nd::array::flag_lazy_copy | (operand.flags() & nd::array::flag_dynamic_shape);
}

// Walks the elements along the first dimension; element k owns view bit k.
// A null value and an empty element are no row. An element that cannot be
// computed (operands of different shapes, a zero divisor) fails the walk:
// taken as no row, the error would pass for a filter that matched nothing.
void nonzero_by_elements(nd::iterator it, const nd::iterator& last, icm::bit_vector_view view)
{
    const std::size_t nbits = view.size();
    for (std::size_t k = 0; !(it == last); ++it, ++k) {
        const nd::array element = *it;
        const bool set = !element.is_null() && !element.is_null_value() && !element.empty() && element.value<bool>(0);
        if (set && k < nbits) {
            view.set(k);
        }
    }
}

} // namespace

// Bytes are the logical result itself; wider reads convert the element of
// the row expression.
template <bool is_and>
template <typename U>
U binary_logical_kernel_expression<is_and>::raw(std::uint64_t i) const
{
    if constexpr (std::is_same_v<U, std::uint8_t>) {
        const bool a = first_.value<bool>(i);
        if constexpr (is_and) {
            return a ? static_cast<std::uint8_t>(second_.value<bool>(i)) : 0;
        } else {
            return a ? 1 : static_cast<std::uint8_t>(second_.value<bool>(i));
        }
    } else {
        const auto [row, rest] = split_row(first_, i);
        return subscript(row).template value<U>(rest);
    }
}

template <bool is_and>
nd::iterator binary_logical_kernel_expression<is_and>::begin() const
{
    using it = chained_iterator<binary_converter, nd::iterator, nd::iterator>;
    return nd::iterator::make(
        it(is_and ? and_of : or_of, owning_iterator(first_, false), owning_iterator(second_, false)));
}

template <bool is_and>
nd::iterator binary_logical_kernel_expression<is_and>::end() const
{
    using it = chained_iterator<binary_converter, nd::iterator, nd::iterator>;
    return nd::iterator::make(
        it(is_and ? and_of : or_of, owning_iterator(first_, true), owning_iterator(second_, true)));
}

template <bool is_and>
nd::array binary_logical_kernel_expression<is_and>::subscript(std::uint64_t i) const
{
    return is_and ? logical_and(first_[i], second_[i]) : logical_or(first_[i], second_[i]);
}

template <bool is_and>
void binary_logical_kernel_expression<is_and>::nonzero(icm::bit_vector_view view) const
{
    nd::nonzero(first_, view);
    const std::size_t nbits = view.size();
    const std::size_t n = second_.size();
    // Room for at least the view's bits, so that a shorter second operand
    // reads as zeros instead of past the temporary.
    icm::bit_vector other(std::max(n, nbits));
    nd::nonzero(second_, other.view(0, icm::bit_vector::words_for(n), n));
    std::uint64_t* words = view.words();
    const std::uint64_t* theirs = other.data();
    const std::size_t full = nbits / 64;
    for (std::size_t g = 0; g < full; ++g) {
        words[g] = is_and ? (words[g] & theirs[g]) : (words[g] | theirs[g]);
    }
    const std::size_t r = nbits % 64;
    if (r > 0) {
        const std::uint64_t combined = is_and ? (theirs[full] & words[full]) : (theirs[full] | words[full]);
        words[full] = combined & ((std::uint64_t{1} << r) - 1);
    }
}

template class binary_logical_kernel_expression<true>;
template class binary_logical_kernel_expression<false>;
ND_RAW_READS(binary_logical_kernel_expression<true>);
ND_RAW_READS(binary_logical_kernel_expression<false>);

template <typename U>
U not_kernel_expression::raw(std::uint64_t i) const
{
    if constexpr (std::is_same_v<U, std::uint8_t>) {
        return operand_.value<bool>(i) ? 0 : 1;
    } else {
        const auto [row, rest] = split_row(operand_, i);
        return subscript(row).template value<U>(rest);
    }
}
ND_RAW_READS(not_kernel_expression);

nd::iterator not_kernel_expression::begin() const
{
    using it = chained_iterator<unary_converter, nd::iterator>;
    return nd::iterator::make(it(not_of, owning_iterator(operand_, false)));
}

nd::iterator not_kernel_expression::end() const
{
    using it = chained_iterator<unary_converter, nd::iterator>;
    return nd::iterator::make(it(not_of, owning_iterator(operand_, true)));
}

nd::array not_kernel_expression::subscript(std::uint64_t i) const
{
    return logical_not(operand_[i]);
}

nd::array not_kernel_expression::eval() const
{
    const nd::array e = nd::eval(operand_);
    const std::size_t n = numeric_count(e);
    icm::vector<bool> values(n);
    negate_elements(e, reinterpret_cast<std::uint8_t*>(values.data()));
    return make_vector_array_with_shape<bool>(std::move(values), e.shape());
}

void not_kernel_expression::copy_data(std::span<std::uint8_t> destination) const
{
    const nd::array e = nd::eval(operand_);
    static_cast<void>(numeric_count(e));
    negate_elements(e, destination.data());
}

void not_kernel_expression::nonzero(icm::bit_vector_view view) const
{
    if (operand_.is_dynamic()) {
        // A ragged operand may hold null rows: flipping their clear bits
        // would select them, so each row is negated and tested instead.
        nonzero_by_elements(begin(), end(), view);
        return;
    }
    nd::nonzero(operand_, view);
    const std::size_t nbits = view.size();
    std::uint64_t* words = view.words();
    const std::size_t full = nbits / 64;
    for (std::size_t g = 0; g < full; ++g) {
        words[g] = ~words[g];
    }
    const std::size_t r = nbits % 64;
    if (r > 0) {
        words[full] ^= (std::uint64_t{1} << r) - 1;
    }
}

} // namespace impl

namespace {

bool is_missing(const array& x) noexcept
{
    return x.is_null() || x.is_null_value();
}

// Two row values of which one or both are missing (a null value, such as the
// comparison of a missing text, or the missing row of a nullable array
// column, whatever its shape) and the other has no dimensions: a known false
// decides AND and a known true decides OR, as in three-valued logic;
// otherwise the result is missing too. Reading the missing operand instead
// would throw and lose a row that `missing OR true` selects.
array beside_missing(const array& a, const array& b, bool is_and)
{
    const auto decides = [is_and](const array& x) { return !is_missing(x) && x.value<bool>(0) != is_and; };
    if (decides(a) || decides(b)) {
        return array(!is_and);
    }
    return impl::make_none_array(0, nd::dtype::boolean);
}

bool scalar_beside_missing(const array& a, const array& b) noexcept
{
    const bool a_missing = is_missing(a);
    const bool b_missing = is_missing(b);
    return (a_missing || b_missing) && (a_missing || a.ndim() == 0) && (b_missing || b.ndim() == 0);
}

} // namespace

array logical_and(array a, array b)
{
    if (scalar_beside_missing(a, b)) {
        return beside_missing(a, b, true);
    }
    const std::uint8_t ndim = a.ndim();
    const std::uint8_t flags = impl::binary_flags(a, b);
    return array::make_holder<impl::binary_logical_kernel_expression<true>>(ndim, nd::dtype::boolean, flags,
                                                                            std::move(a), std::move(b));
}

array logical_or(array a, array b)
{
    if (scalar_beside_missing(a, b)) {
        return beside_missing(a, b, false);
    }
    const std::uint8_t ndim = a.ndim();
    const std::uint8_t flags = impl::binary_flags(a, b);
    return array::make_holder<impl::binary_logical_kernel_expression<false>>(ndim, nd::dtype::boolean, flags,
                                                                             std::move(a), std::move(b));
}

array logical_not(array a)
{
    // The negation of a missing value is missing: it stays no row.
    if (a.is_null_value()) {
        return impl::make_none_array(a.ndim(), nd::dtype::boolean);
    }
    const std::uint8_t ndim = a.ndim();
    const std::uint8_t flags = impl::not_flags(a);
    return array::make_holder<impl::not_kernel_expression>(ndim, nd::dtype::boolean, flags, std::move(a));
}

void nonzero(const array& a, icm::bit_vector_view view)
{
    if (a.is_null()) {
        throw invalid_operation("Null array");
    }
    if (a.is_contiguous()) {
        if (to_code(a.dtype()) > 16) {
            throw unknown_dtype();
        }
        if (is_non_numeric(a.dtype())) {
            throw non_numeric_dtype(dtype_name(a.dtype()));
        }
        impl::pack_nonzero(a.dtype(), a.data(), view);
        return;
    }
    try {
        a.holder()->nonzero(view);
        return;
    } catch (const invalid_operation&) {
    }
    impl::nonzero_by_elements(a.begin(), a.end(), view);
}

} // namespace nd
