#pragma once

// Array builders and test-only array kinds shared by the evaluation,
// stacking, serialisation and logical kernel tests.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <vector>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"

namespace nd::testing {

// Two operands and the kind of array (storage mode, rank, flags) that a
// kernel over them must be.
struct kernel_kind_case {
    const char* name;
    nd::array left, right;
    nd::array::storage_mode mode;
    std::uint8_t ndim, flags;
};

// A contiguous array of T with the shape (row-major values).
template <typename T>
nd::array make(std::initializer_list<T> values, icm::shape shape)
{
    icm::vector<T> v(values.begin(), values.end());
    return nd::impl::make_vector_array_with_shape<T>(std::move(v), std::move(shape));
}

// A contiguous array of T holding 0, 1, 2, ... (converted) with the shape.
template <typename T>
nd::array iota(icm::shape shape, int first = 0)
{
    icm::vector<T> v;
    const auto n = static_cast<std::size_t>(shape.volume());
    v.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
            v.push_back(T(static_cast<float>(first + static_cast<int>(k))));
        } else if constexpr (std::is_same_v<T, bool>) {
            v.push_back(((first + static_cast<int>(k)) % 2) != 0);
        } else {
            v.push_back(static_cast<T>(first + static_cast<int>(k)));
        }
    }
    return nd::impl::make_vector_array_with_shape<T>(std::move(v), std::move(shape));
}

// iota for any dtype code of the numeric, str and object families: str
// elements view `texts`, object elements are empty dictionaries.
nd::array iota_of(nd::dtype d, icm::shape shape, int first = 0);

// The dynamic array over the elements.
nd::array dynamic_of(std::vector<nd::array> elements);

// Every element of a (flat index order) read with value<T>.
template <typename T>
std::vector<T> values_of(const nd::array& a)
{
    std::vector<T> out;
    const auto n = a.volume();
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        out.push_back(a.value<T>(i));
    }
    return out;
}

// The elements of `a` once evaluated, read with value<T>.
template <typename T>
std::vector<T> evaluated_values(const nd::array& a)
{
    return values_of<T>(nd::eval(a));
}

// Every row reached by walking `a`, evaluated and flattened.
template <typename T>
std::vector<T> walked_values(const nd::array& a)
{
    std::vector<T> out;
    for (auto it = a.begin(), end = a.end(); !(it == end); ++it) {
        for (const T v : evaluated_values<T>(*it)) {
            out.push_back(v);
        }
    }
    return out;
}

// Hides the contiguity of another array: same shape, rows and element reads,
// but neither contiguous nor lazy, so evaluation takes its generic path.
struct opaque_array {
    nd::array inner;

    icm::shape shape() const { return inner.shape(); }
    template <typename U>
    U raw(std::uint64_t i) const
    {
        return inner.raw<U>(i);
    }
    nd::array subscript(std::uint64_t i) const { return inner[i]; }
};

nd::array opaque(nd::array inner, std::uint8_t extra_flags = 0);

// A lazy array (flags 0x04 and the dynamic flag of `result`) whose
// evaluation hands back `result` as it is.
struct lazy_array : opaque_array {
    nd::array eval() const { return inner; }
};

nd::array lazy_returning(nd::array result);

// An array of `shape` and dtype d whose every element read and row throws
// the given kind of error: 0 invalid_operation, 1 division_by_zero.
nd::array failing(nd::dtype d, icm::shape shape, int error_kind);

} // namespace nd::testing
