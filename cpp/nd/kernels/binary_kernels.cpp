#include "nd/kernels/binary_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <boost/container/container_fwd.hpp>

#include "icm/vector.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/arithmetic_ops.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kernels/comparison_ops.hpp"
#include "nd/kernels/dict_comparison.hpp"
#include "nd/kernels/kernel_iterator.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kernels/logical_expressions.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/element_conversion.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace impl {

namespace {

constexpr std::string_view different_shapes = "Can't apply operation on arrays with different shapes.";

template <typename T, bool predicate>
using result_of = std::conditional_t<predicate, bool, T>;

template <typename T, bool predicate>
using function_of = result_of<T, predicate> (*)(T, T);

// The factory of the kernel family: rows, single elements and iterator
// elements are built by the same one as the whole.
template <typename T, bool predicate>
nd::array rebuild(nd::array l, nd::array r, function_of<T, predicate> op)
{
    if constexpr (predicate) {
        return make_binary_predicate<T>(std::move(l), std::move(r), op);
    } else {
        return make_binary_kernel<T>(std::move(l), std::move(r), op);
    }
}

template <typename U, typename T>
U bits_of(T v) noexcept
{
    static_assert(sizeof(U) == sizeof(T));
    U bits;
    std::memcpy(&bits, &v, sizeof(U));
    return bits;
}

// A computed element read at another width: bool and integers keep their
// low bytes (after sign or zero extension), floating values convert exactly
// as nd::array::value converts an element of their dtype.
template <typename U, typename R>
U element_as(R v)
{
    if constexpr (std::is_same_v<R, bool> || std::is_integral_v<R> || std::is_same_v<R, __int128>) {
        return static_cast<U>(v);
    } else {
        return nd::array(v).template value<U>(0);
    }
}

template <typename U, typename R>
U read_at_width(R v)
{
    if constexpr (sizeof(U) == sizeof(R) && !std::is_same_v<R, __int128>) {
        return bits_of<U>(v);
    } else {
        return element_as<U>(v);
    }
}

// Element i of a kernel over a ragged operand, counted across the kernel's
// rows: both operands are read in the same row, whatever their layouts.
template <typename U, typename R, typename Kernel>
U read_across_rows(const Kernel& k, std::uint64_t i)
{
    const std::uint64_t rows = k.left.size();
    std::uint64_t offset = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const nd::array row = k.subscript(r);
        const std::uint64_t n = row.volume();
        if (i < offset + n) {
            return read_at_width<U>(row.template value<R>(i - offset));
        }
        offset += n;
    }
    throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(offset));
}

// Calls body with the element function as a callable the compiler can see
// through when it is one of the operators' own, so that the evaluation loops
// are inlined and vectorised; any other function is called through its
// pointer.
// The integer sum, difference and product as the loops run them: each
// element's overflow flag is gathered over a block and the block refused
// after it, so that the loop keeps the form the compiler vectorises.
template <integer_operation O, typename T>
struct checked_element {
    static constexpr integer_operation operation = O;
    T operator()(T a, T b) const { return checked<O>(a, b); }
};

template <typename F>
struct is_checked_element : std::false_type {};
template <integer_operation O, typename T>
struct is_checked_element<checked_element<O, T>> : std::true_type {};

template <typename T, typename Body>
void with_known_op(T (*op)(T, T), Body&& body)
{
    if constexpr (checked_integer<T>) {
        if (op == &add_op<T>) {
            return body(checked_element<integer_operation::add, T>{});
        }
        if (op == &subtract_op<T>) {
            return body(checked_element<integer_operation::subtract, T>{});
        }
        if (op == &multiply_op<T>) {
            return body(checked_element<integer_operation::multiply, T>{});
        }
    }
    if (op == &add_op<T>) {
        return body([](T a, T b) { return add_op<T>(a, b); });
    }
    if (op == &subtract_op<T>) {
        return body([](T a, T b) { return subtract_op<T>(a, b); });
    }
    if (op == &multiply_op<T>) {
        return body([](T a, T b) { return multiply_op<T>(a, b); });
    }
    if constexpr (std::is_floating_point_v<T> || is_f16_element<T>) {
        if (op == &divide_op<T>) {
            return body([](T a, T b) { return divide_op<T>(a, b); });
        }
    }
    if (op == &mod_op<T>) {
        return body([](T a, T b) { return mod_op<T>(a, b); });
    }
    body(op);
}

template <typename T, typename Body>
    requires(!std::is_same_v<T, bool>)
void with_known_op(bool (*op)(T, T), Body&& body)
{
    if (op == &element_equal<T>) {
        return body([](T a, T b) { return element_equal<T>(a, b); });
    }
    if (op == &not_equal_op<T>) {
        return body([](T a, T b) { return not_equal_op<T>(a, b); });
    }
    if (op == &less_op<T>) {
        return body([](T a, T b) { return less_op<T>(a, b); });
    }
    if (op == &less_equal_op<T>) {
        return body([](T a, T b) { return less_equal_op<T>(a, b); });
    }
    if (op == &element_greater<T>) {
        return body([](T a, T b) { return element_greater<T>(a, b); });
    }
    if (op == &element_greater_equal<T>) {
        return body([](T a, T b) { return element_greater_equal<T>(a, b); });
    }
    body(op);
}

// bool kernels: arithmetic and comparison functions share one signature.
template <typename Body>
void with_known_bool_op(bool (*op)(bool, bool), Body&& body)
{
    if (op == &add_op<bool>) {
        return body([](bool a, bool b) { return add_op<bool>(a, b); });
    }
    if (op == &subtract_op<bool>) {
        return body([](bool a, bool b) { return subtract_op<bool>(a, b); });
    }
    if (op == &multiply_op<bool>) {
        return body([](bool a, bool b) { return multiply_op<bool>(a, b); });
    }
    if (op == &element_equal<bool>) {
        return body([](bool a, bool b) { return element_equal<bool>(a, b); });
    }
    if (op == &not_equal_op<bool>) {
        return body([](bool a, bool b) { return not_equal_op<bool>(a, b); });
    }
    body(op);
}

template <typename T, bool predicate, typename Body>
void dispatch_op(function_of<T, predicate> op, Body&& body)
{
    if constexpr (std::is_same_v<T, bool>) {
        with_known_bool_op(op, std::forward<Body>(body));
    } else {
        with_known_op<T>(op, std::forward<Body>(body));
    }
}

template <typename R>
icm::vector<R> uninitialised(std::size_t n)
{
    return n == 0 ? icm::vector<R>() : icm::vector<R>(n, boost::container::default_init);
}

// Converts n elements of From, packed from `in`, to T with the conversion
// of nd::cast.
template <typename From, typename T>
void convert_run(const std::uint8_t* in, std::size_t n, T* __restrict out) noexcept
{
    for (std::size_t k = 0; k < n; ++k) {
        From x;
        std::memcpy(&x, in + k * sizeof(From), sizeof(From));
        out[k] = convert_element<T>(x);
    }
}

// Elements the evaluation loops take per step from an operand that is not
// yet of the kernel's type: converted into a buffer on the stack, so that no
// converted copy of the whole operand is made.
constexpr std::size_t conversion_block = 1024;

// The elements of an operand, materialised in its own dtype, read as T a
// block at a time: its own data when it already holds T, otherwise
// converted into the caller's buffer (the conversion is chosen once per
// operand and inlined in its loop).
template <typename T>
class operand_elements {
public:
    explicit operand_elements(const nd::array& operand) : source_(nd::eval(operand))
    {
        if (source_.dtype() == dtype_of_v<T>) {
            return;
        }
        if (!is_numeric(source_.dtype())) {
            // Let the cast refuse or convert what the loops cannot.
            source_ = nd::eval(nd::cast(source_, dtype_of_v<T>));
            return;
        }
        visit_dtype(source_.dtype(), [this](auto tag) {
            using From = typename decltype(tag)::type;
            if constexpr (inline_scalar<From>) {
                convert_ = &convert_run<From, T>;
            }
        });
    }

    [[nodiscard]] const nd::array& source() const noexcept { return source_; }
    [[nodiscard]] std::size_t size() const noexcept
    {
        return source_.data().size() / (convert_ == nullptr ? sizeof(T) : dtype_width(source_.dtype()));
    }
    // Elements [first, first + n) as T; `buffer` has room for
    // conversion_block elements and n is at most that.
    const T* block(std::size_t first, std::size_t n, T* buffer) const noexcept
    {
        const std::uint8_t* bytes = source_.data().data();
        if (convert_ == nullptr) {
            // Stored and sliced bytes need not lie on T's alignment (an
            // in-memory datafile packs its samples end to end): those are
            // copied into the aligned buffer, a block at a time.
            if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(T) != 0) {
                std::memcpy(static_cast<void*>(buffer), bytes + first * sizeof(T), n * sizeof(T));
                return buffer;
            }
            return reinterpret_cast<const T*>(bytes) + first;
        }
        convert_(bytes + first * dtype_width(source_.dtype()), n, buffer);
        return buffer;
    }

private:
    nd::array source_;
    void (*convert_)(const std::uint8_t*, std::size_t, T*) = nullptr;
};

// The elements of one block, x and y each an element pointer or one
// scalar operand.
template <typename T>
T element_at(const T* __restrict v, std::size_t k) noexcept
{
    return v[k];
}
template <typename T>
T element_at(T v, std::size_t) noexcept
{
    return v;
}

template <typename F, typename X, typename Y, typename R>
void apply_block(F f, X x, Y y, R* __restrict z, std::size_t m)
{
    if constexpr (is_checked_element<F>::value) {
        bool overflow = false;
        if constexpr (F::operation == integer_operation::multiply || sizeof(R) > 8) {
            for (std::size_t k = 0; k < m; ++k) {
                overflow |= overflows<F::operation>(element_at(x, k), element_at(y, k), z[k]);
            }
        } else {
            // Sums and differences wrap on the unsigned type and gather their
            // overflow in sign bits (signed) or carries (unsigned), lane by
            // lane: plain vector operations.
            using U = unsigned_of_t<R>;
            U gathered = 0;
            for (std::size_t k = 0; k < m; ++k) {
                const U a = static_cast<U>(element_at(x, k));
                const U b = static_cast<U>(element_at(y, k));
                const U r = F::operation == integer_operation::add ? static_cast<U>(a + b) : static_cast<U>(a - b);
                z[k] = static_cast<R>(r);
                if constexpr (std::is_signed_v<R>) {
                    gathered |= F::operation == integer_operation::add ? static_cast<U>((a ^ r) & (b ^ r))
                                                                       : static_cast<U>((a ^ b) & (a ^ r));
                } else {
                    gathered |= static_cast<U>(F::operation == integer_operation::add ? r < a : a < b);
                }
            }
            overflow = std::is_signed_v<R> ? (gathered >> (8 * sizeof(U) - 1)) != 0 : gathered != 0;
        }
        if (overflow) [[unlikely]] {
            for (std::size_t k = 0; k < m; ++k) {
                (void)f(element_at(x, k), element_at(y, k));
            }
        }
    } else {
        for (std::size_t k = 0; k < m; ++k) {
            z[k] = f(element_at(x, k), element_at(y, k));
        }
    }
}

// The elementwise loop of two operands of equal element count, a block at
// a time so that converted operands need only a block of storage.
template <typename T, bool predicate>
nd::array combine_arrays(const operand_elements<T>& l, const operand_elements<T>& r, function_of<T, predicate> op)
{
    using R = result_of<T, predicate>;
    // Ragged operands pass the shape check with their outer extent alone;
    // their materialised elements must still pair up one to one.
    if (l.size() != r.size()) {
        throw invalid_operation(different_shapes);
    }
    const std::size_t n = l.size();
    icm::vector<R> out = uninitialised<R>(n);
    dispatch_op<T, predicate>(op, [&](auto f) {
        T left_buffer[conversion_block];
        T right_buffer[conversion_block];
        for (std::size_t first = 0; first < n; first += conversion_block) {
            const std::size_t m = std::min(conversion_block, n - first);
            const T* __restrict x = l.block(first, m, left_buffer);
            const T* __restrict y = r.block(first, m, right_buffer);
            R* __restrict z = out.data() + first;
            apply_block(f, x, y, z, m);
        }
    });
    return make_vector_array_with_shape<R>(std::move(out), l.source().shape());
}

template <typename T, bool predicate, bool scalar_left>
nd::array combine_with_scalar(const operand_elements<T>& a, T s, function_of<T, predicate> op)
{
    using R = result_of<T, predicate>;
    const std::size_t n = a.size();
    icm::vector<R> out = uninitialised<R>(n);
    dispatch_op<T, predicate>(op, [&](auto f) {
        T buffer[conversion_block];
        for (std::size_t first = 0; first < n; first += conversion_block) {
            const std::size_t m = std::min(conversion_block, n - first);
            const T* __restrict x = a.block(first, m, buffer);
            R* __restrict z = out.data() + first;
            if constexpr (scalar_left) {
                apply_block(f, s, x, z, m);
            } else {
                apply_block(f, x, s, z, m);
            }
        }
    });
    return make_vector_array_with_shape<R>(std::move(out), a.source().shape());
}

// Packs the truth of n computed elements into the view's words, a block at
// a time: `fill(first, m, flags)` stores the truth of elements [first,
// first + m) as bytes. Whole words are overwritten, elements past n read as
// false and elements past the view's bits are not computed, as
// nd::nonzero packs an evaluated array.
template <typename Fill>
void pack_truth(std::size_t n, icm::bit_vector_view view, Fill&& fill)
{
    constexpr std::size_t word_bits = icm::bit_vector::word_bits;
    const std::size_t nbits = view.size();
    std::uint64_t* words = view.words();
    const flag_packer pack = select_flag_packer();
    alignas(32) std::uint8_t flags[conversion_block];
    for (std::size_t first = 0; first < nbits; first += conversion_block) {
        const std::size_t m = std::min(conversion_block, nbits - first);
        const std::size_t present = first < n ? std::min(m, n - first) : 0;
        if (present > 0) {
            fill(first, present, flags);
        }
        const std::size_t used_words = (m + word_bits - 1) / word_bits;
        std::fill(flags + present, flags + used_words * word_bits, std::uint8_t{0});
        for (std::size_t g = 0; g < used_words; ++g) {
            words[first / word_bits + g] = pack(flags + g * word_bits);
        }
    }
}

// Runs a packing of a comparison; what the typed loop cannot do is refused
// as invalid_operation, which sends nd::nonzero to the element walk.
template <typename Body>
void pack_or_refuse(const nd::array& array_operand, Body&& body)
{
    if (array_operand.ndim() != 1) {
        throw invalid_operation("Only one-dimensional comparisons are packed directly.");
    }
    try {
        body();
    } catch (const division_by_zero&) {
        throw;
    } catch (const integer_overflow&) {
        throw;
    } catch (const invalid_operation&) {
        throw;
    } catch (...) {
        throw invalid_operation("The comparison's operands cannot be read by the typed loop.");
    }
}

// The packed comparison of two arrays of one shape.
template <typename T>
void pack_two_arrays(const nd::array& left, const nd::array& right, bool (*op)(T, T), icm::bit_vector_view view)
{
    pack_or_refuse(left, [&] {
        const operand_elements<T> l(left);
        const operand_elements<T> r(right);
        if (l.size() != r.size()) {
            throw invalid_operation(different_shapes);
        }
        dispatch_op<T, true>(op, [&](auto f) {
            T left_buffer[conversion_block];
            T right_buffer[conversion_block];
            pack_truth(l.size(), view, [&](std::size_t first, std::size_t m, std::uint8_t* __restrict flags) {
                const T* __restrict x = l.block(first, m, left_buffer);
                const T* __restrict y = r.block(first, m, right_buffer);
                for (std::size_t k = 0; k < m; ++k) {
                    flags[k] = f(x[k], y[k]);
                }
            });
        });
    });
}

// A float32 array compared with a float64 scalar. Widening a float32 to
// float64 is exact, so each ordered comparison with s has the same truth as
// one with a float32 bound beside s: the largest float32 at most s for > and
// <=, the smallest at least s for >= and <; equality holds only where s is
// itself a float32. The elements are then compared as they are stored, with
// no conversion of each one. A NaN scalar gives NaN bounds and no exact
// value, which keeps every predicate but != false.
struct float_bounds {
    float below;
    float above;
    bool exact;
};

float_bounds float_bounds_of(double s) noexcept
{
    constexpr double largest = std::numeric_limits<float>::max();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    if (std::isnan(s)) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return {nan, nan, false};
    }
    if (std::isinf(s)) {
        const auto f = static_cast<float>(s);
        return {f, f, true};
    }
    // Finite values past the float32 range lie between its largest finite
    // value and the infinity (converting them is not defined).
    if (s > largest) {
        return {std::numeric_limits<float>::max(), infinity, false};
    }
    if (s < -largest) {
        return {-infinity, -std::numeric_limits<float>::max(), false};
    }
    const auto f = static_cast<float>(s);
    if (static_cast<double>(f) == s) {
        return {f, f, true};
    }
    if (static_cast<double>(f) < s) {
        return {f, std::nextafter(f, infinity), false};
    }
    return {std::nextafter(f, -infinity), f, false};
}

// Packs `x op s` (or `s op x` with the scalar on the left) for a float32
// operand against float64 bounds; false, packing nothing, when the
// predicate is not one of the six comparisons.
template <bool scalar_left>
bool pack_float_with_double(const nd::array& source, double s, bool (*op)(double, double), icm::bit_vector_view view)
{
    enum class form : std::uint8_t { greater, greater_equal, less, less_equal, equal, not_equal };
    form f;
    // The scalar on the left turns the ordered predicates around.
    if (op == &element_greater<double>) {
        f = scalar_left ? form::less : form::greater;
    } else if (op == &element_greater_equal<double>) {
        f = scalar_left ? form::less_equal : form::greater_equal;
    } else if (op == &less_op<double>) {
        f = scalar_left ? form::greater : form::less;
    } else if (op == &less_equal_op<double>) {
        f = scalar_left ? form::greater_equal : form::less_equal;
    } else if (op == &element_equal<double>) {
        f = form::equal;
    } else if (op == &not_equal_op<double>) {
        f = form::not_equal;
    } else {
        return false;
    }
    const float_bounds b = float_bounds_of(s);
    const std::uint8_t* bytes = source.data().data();
    const bool aligned = reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0;
    const std::size_t n = source.data().size() / sizeof(float);
    const auto run = [&](auto predicate) {
        // Bytes off float's alignment are read through an aligned copy of
        // each block.
        alignas(float) float copy[conversion_block];
        pack_truth(n, view, [&](std::size_t first, std::size_t m, std::uint8_t* __restrict flags) {
            const float* __restrict block = reinterpret_cast<const float*>(bytes) + first;
            if (!aligned) {
                std::memcpy(static_cast<void*>(copy), bytes + first * sizeof(float), m * sizeof(float));
                block = copy;
            }
            for (std::size_t k = 0; k < m; ++k) {
                flags[k] = predicate(block[k]);
            }
        });
    };
    switch (f) {
    case form::greater: run([v = b.below](float e) { return e > v; }); break;
    case form::less_equal: run([v = b.below](float e) { return e <= v; }); break;
    case form::greater_equal: run([v = b.above](float e) { return e >= v; }); break;
    case form::less: run([v = b.above](float e) { return e < v; }); break;
    case form::equal:
        if (b.exact) {
            run([v = b.below](float e) { return e == v; });
        } else {
            run([](float) { return false; });
        }
        break;
    case form::not_equal:
        if (b.exact) {
            run([v = b.below](float e) { return e != v; });
        } else {
            run([](float) { return true; });
        }
        break;
    }
    return true;
}

// The packed comparison of an array with a scalar on the side given.
template <typename T, bool scalar_left>
void pack_with_scalar(const nd::array& operand, const nd::array& scalar, bool (*op)(T, T), icm::bit_vector_view view)
{
    pack_or_refuse(operand, [&] {
        const operand_elements<T> a(operand);
        const T s = scalar.template value<T>(0);
        if constexpr (std::is_same_v<T, double>) {
            if (a.source().dtype() == nd::dtype::float32 &&
                pack_float_with_double<scalar_left>(a.source(), s, op, view)) {
                return;
            }
        }
        dispatch_op<T, true>(op, [&](auto f) {
            T buffer[conversion_block];
            pack_truth(a.size(), view, [&](std::size_t first, std::size_t m, std::uint8_t* __restrict flags) {
                const T* __restrict x = a.block(first, m, buffer);
                for (std::size_t k = 0; k < m; ++k) {
                    flags[k] = scalar_left ? f(s, x[k]) : f(x[k], s);
                }
            });
        });
    });
}

} // namespace

// ---- two arrays --------------------------------------------------------

template <typename T, bool dynamic, bool predicate>
template <typename U>
U binary_kernel_expression<T, dynamic, predicate>::raw(std::uint64_t i) const
{
    if constexpr (dynamic) {
        return read_across_rows<U, result_of<T, predicate>>(*this, i);
    } else if constexpr (std::is_same_v<T, nd::dict>) {
        const nd::dict r = right.template value<nd::dict>(i);
        const nd::dict l = left.template value<nd::dict>(i);
        return static_cast<U>(op(l, r));
    } else {
        const T r = right.template value<T>(i);
        const T l = left.template value<T>(i);
        return read_at_width<U>(op(l, r));
    }
}

template <typename T, bool dynamic, bool predicate>
nd::array binary_kernel_expression<T, dynamic, predicate>::subscript(std::uint64_t i) const
{
    nd::array r = right[i];
    nd::array l = left[i];
    return rebuild<T, predicate>(std::move(l), std::move(r), op);
}

template <typename T, bool dynamic, bool predicate>
nd::array binary_kernel_expression<T, dynamic, predicate>::eval() const
{
    if constexpr (std::is_same_v<T, nd::dict>) {
        return eval_dict_comparison(left, right, op);
    } else {
        const operand_elements<T> l(left);
        const operand_elements<T> r(right);
        return combine_arrays<T, predicate>(l, r, op);
    }
}

template <typename T, bool dynamic, bool predicate>
void binary_kernel_expression<T, dynamic, predicate>::nonzero(icm::bit_vector_view view) const
    requires(predicate && !dynamic && !std::is_same_v<T, nd::dict>)
{
    pack_two_arrays<T>(left, right, op, view);
}

template <typename T, bool predicate>
auto binary_operands<T, predicate>::converter(op_type f)
{
    return [f](nd::array l, nd::array r) { return rebuild<T, predicate>(std::move(l), std::move(r), f); };
}

template <typename T, bool dynamic, bool predicate>
nd::iterator binary_kernel_expression<T, dynamic, predicate>::begin() const
{
    return make_chained_iterator(converter(op), owning_iterator(left, false), owning_iterator(right, false));
}

template <typename T, bool dynamic, bool predicate>
nd::iterator binary_kernel_expression<T, dynamic, predicate>::end() const
{
    return make_chained_iterator(converter(op), owning_iterator(left, true), owning_iterator(right, true));
}

// ---- an array and a scalar ---------------------------------------------

template <typename T, bool dynamic, bool scalar_left, bool predicate>
template <typename U>
U binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::raw(std::uint64_t i) const
{
    // Comparisons of dictionaries with one dictionary give no values.
    if constexpr (std::is_same_v<T, nd::dict>) {
        throw_dict_not_numeric();
    } else {
        // The array operand's reader counts a ragged operand's index across
        // its rows; the scalar is the same for every element.
        const T r = right.template value<T>(scalar_left ? i : 0);
        const T l = left.template value<T>(scalar_left ? 0 : i);
        return read_at_width<U>(op(l, r));
    }
}

template <typename T, bool dynamic, bool scalar_left, bool predicate>
nd::array binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::subscript(std::uint64_t i) const
{
    if constexpr (scalar_left) {
        nd::array row = right[i];
        return rebuild<T, predicate>(left, std::move(row), op);
    } else {
        nd::array scalar = right;
        return rebuild<T, predicate>(left[i], std::move(scalar), op);
    }
}

template <typename T, bool dynamic, bool scalar_left, bool predicate>
nd::array binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::eval() const
{
    if constexpr (std::is_same_v<T, nd::dict>) {
        eval_dict_scalar_comparison(array_operand());
    } else if constexpr (scalar_left) {
        const T s = left.template value<T>(0);
        const operand_elements<T> a(right);
        return combine_with_scalar<T, predicate, true>(a, s, op);
    } else {
        const operand_elements<T> a(left);
        const T s = right.template value<T>(0);
        return combine_with_scalar<T, predicate, false>(a, s, op);
    }
}

template <typename T, bool dynamic, bool scalar_left, bool predicate>
void binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::nonzero(icm::bit_vector_view view) const
    requires(predicate && !dynamic && !std::is_same_v<T, nd::dict>)
{
    pack_with_scalar<T, scalar_left>(array_operand(), scalar_operand(), op, view);
}

template <typename T, bool dynamic, bool scalar_left, bool predicate>
auto binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::converter(op_type f, nd::array scalar)
{
    // The captured scalar is copied into every element built; it never
    // changes.
    return [f, scalar = std::move(scalar)](nd::array element) {
        if constexpr (scalar_left) {
            return rebuild<T, predicate>(scalar, std::move(element), f);
        } else {
            return rebuild<T, predicate>(std::move(element), scalar, f);
        }
    };
}

template <typename T, bool dynamic, bool scalar_left, bool predicate>
nd::iterator binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::begin() const
{
    return make_chained_iterator(converter(op, scalar_operand()), owning_iterator(array_operand(), false));
}

template <typename T, bool dynamic, bool scalar_left, bool predicate>
nd::iterator binary_kernel_expression_scalar<T, dynamic, scalar_left, predicate>::end() const
{
    return make_chained_iterator(converter(op, scalar_operand()), owning_iterator(array_operand(), true));
}

// ---- two dynamic arrays ------------------------------------------------

template <typename T, bool predicate>
template <typename U>
U full_dynamic_binary_kernel_expression<T, predicate>::raw(std::uint64_t i) const
{
    return read_across_rows<U, result_of<T, predicate>>(*this, i);
}

template <typename T, bool predicate>
nd::array full_dynamic_binary_kernel_expression<T, predicate>::subscript(std::uint64_t i) const
{
    nd::array r = right[i];
    nd::array l = left[i];
    return rebuild<T, predicate>(std::move(l), std::move(r), op);
}

template <typename T, bool predicate>
nd::iterator full_dynamic_binary_kernel_expression<T, predicate>::begin() const
{
    return make_chained_iterator(converter(op), owning_iterator(left, false), owning_iterator(right, false));
}

template <typename T, bool predicate>
nd::iterator full_dynamic_binary_kernel_expression<T, predicate>::end() const
{
    return make_chained_iterator(converter(op), owning_iterator(left, true), owning_iterator(right, true));
}

// The construction shared by both families: combine at once, or choose the
// kernel kind by which side is a scalar and which operands are ragged.
template <typename T, bool predicate>
nd::array build_kernel(nd::array left, nd::array right, function_of<T, predicate> op)
{
    constexpr nd::dtype d = predicate ? dtype::boolean : dtype_of_v<T>;
    constexpr std::uint8_t lazy = array::flag_lazy;
    constexpr std::uint8_t lazy_dynamic = array::flag_lazy | array::flag_dynamic_shape;
    if (left.is_null_value() || right.is_null_value()) {
        // A comparison or arithmetic with a missing value is itself missing,
        // whichever side is missing: x + missing is no more x than
        // missing + x is (filters take a missing comparison as no row). The
        // missing value has the result's dtype, not the operand's: a lazy
        // array over rows takes its dtype from its first row, and a missing
        // int32 row of n / 3 must not make the float64 quotients int32.
        return make_none_array(left.ndim(), d);
    }
    const auto at_once = [&]() -> nd::array {
        // Two dictionaries are never combined at once into a value.
        if constexpr (std::is_same_v<T, nd::dict>) {
            throw_dict_not_numeric();
        } else {
            const T r = right.template value<T>(0);
            const T l = left.template value<T>(0);
            return nd::array(op(l, r));
        }
    };
    if (left.ndim() == 0) {
        if (right.ndim() == 0) {
            return at_once();
        }
        const std::uint8_t ndim = right.ndim();
        if (right.is_dynamic()) {
            return array::make_holder<binary_kernel_expression_scalar<T, true, true, predicate>>(
                ndim, d, lazy_dynamic, std::move(left), std::move(right), op);
        }
        if (right.volume() == 1) {
            return at_once();
        }
        return array::make_holder<binary_kernel_expression_scalar<T, false, true, predicate>>(
            ndim, d, lazy, std::move(left), std::move(right), op);
    }
    if (right.ndim() == 0) {
        const std::uint8_t ndim = left.ndim();
        if (left.is_dynamic()) {
            return array::make_holder<binary_kernel_expression_scalar<T, true, false, predicate>>(
                ndim, d, lazy_dynamic, std::move(left), std::move(right), op);
        }
        if (left.volume() == 1) {
            return at_once();
        }
        return array::make_holder<binary_kernel_expression_scalar<T, false, false, predicate>>(
            ndim, d, lazy, std::move(left), std::move(right), op);
    }
    const icm::shape right_shape = right.shape();
    const icm::shape left_shape = left.shape();
    if (!(left_shape == right_shape)) {
        throw invalid_operation(different_shapes);
    }
    const std::uint8_t ndim = std::max(left.ndim(), right.ndim());
    if (left.is_dynamic() && right.is_dynamic()) {
        return array::make_holder<full_dynamic_binary_kernel_expression<T, predicate>>(
            ndim, d, array::flag_dynamic_shape, std::move(left), std::move(right), op);
    }
    if (left.is_dynamic() || right.is_dynamic()) {
        return array::make_holder<binary_kernel_expression<T, true, predicate>>(ndim, d, lazy_dynamic, std::move(left),
                                                                                std::move(right), op);
    }
    return array::make_holder<binary_kernel_expression<T, false, predicate>>(ndim, d, lazy, std::move(left),
                                                                             std::move(right), op);
}

} // namespace impl

template <typename T>
array make_binary_kernel(array left, array right, T (*op)(T, T))
{
    return impl::build_kernel<T, false>(std::move(left), std::move(right), op);
}

template <typename T>
array make_binary_predicate(array left, array right, bool (*fn)(T, T))
{
    return impl::build_kernel<T, true>(std::move(left), std::move(right), fn);
}

#define ND_BINARY_KERNEL_INSTANCE(T)                                                                                   \
    template array make_binary_kernel<T>(array, array, T(*)(T, T));                                                    \
    template array make_binary_predicate<T>(array, array, bool (*)(T, T));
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
template array make_binary_predicate<nd::dict>(array, array, bool (*)(nd::dict, nd::dict));

} // namespace nd
