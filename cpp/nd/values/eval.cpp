#include "nd/values/eval.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include "icm/vector.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/eval_chained_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace {

template <typename T>
constexpr bool is_numeric_element = !std::is_same_v<T, std::string_view> && !std::is_same_v<T, nd::dict> &&
                                    !std::is_same_v<T, std::span<const std::uint8_t>>;

// Object elements are dictionary handles: copying them must add references.
void copy_dict_handles(const std::uint8_t* source, std::uint8_t* destination, std::size_t count)
{
    const auto* from = reinterpret_cast<const nd::dict*>(source);
    auto* to = reinterpret_cast<nd::dict*>(destination);
    for (std::size_t k = 0; k < count; ++k) {
        to[k] = from[k];
    }
}

// Elements that already lie where they are copied to stay as they are: a
// read that landed in the destination needs no copy.
void copy_element_bytes(nd::dtype d, const std::uint8_t* source, std::uint8_t* destination, std::size_t bytes)
{
    if (bytes == 0 || source == destination) {
        return;
    }
    if (d == nd::dtype::object) {
        copy_dict_handles(source, destination, bytes / sizeof(nd::dict));
    } else {
        std::memcpy(destination, source, bytes);
    }
}

// Width of one element record when copying out: the numeric sizes, 16 for
// the str, object and bytes records.
std::size_t copy_width(nd::dtype d)
{
    switch (d) {
    case nd::dtype::str:
    case nd::dtype::object:
    case nd::dtype::bytes: return 16;
    default: return nd::dtype_size(d);
    }
}

// Whether a's elements lie in memory that outlives the value itself: not an
// inline value, and not data kept inside the value's own storage (a holder
// kept in place), which moves with every copy.
bool has_stable_data(const array& a, std::span<const std::uint8_t> bytes) noexcept
{
    if (a.mode() == array::storage_mode::inline_value) {
        return false;
    }
    const auto* self = reinterpret_cast<const std::uint8_t*>(&a);
    return bytes.empty() || bytes.data() < self || bytes.data() >= self + sizeof(array);
}

// Shapes compared as evaluation sees them: the dynamic marker has no extents.
bool same_extents(const icm::shape& a, const icm::shape& b) noexcept
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Rows whose holder copies all their elements at once (the lazy-copy flag on
// an array that is not lazy: its rows share one fixed shape): the first
// row's shape gives the result's, one copy fills it. Nothing for any other
// array.
std::optional<array> copy_all_rows(const array& a, nd::dtype d, std::uint64_t rows)
{
    if ((a.flags() & array::flag_lazy_copy) == 0 || a.is_lazy() || !nd::is_numeric(d)) {
        return std::nullopt;
    }
    const array first = a[0];
    if (first.is_null_value() || first.is_dynamic() || first.dtype() != d) {
        return std::nullopt;
    }
    const icm::shape row = first.shape();
    icm::shape::extent_vector extents;
    extents.reserve(row.size() + 1);
    extents.push_back(static_cast<std::int64_t>(rows));
    extents.insert(extents.end(), row.begin(), row.end());
    icm::shape result_shape(std::span<const std::int64_t>(extents.data(), extents.size()));
    const auto count = static_cast<std::uint64_t>(result_shape.volume());
    return visit_dtype(d, [&](auto tag) -> std::optional<array> {
        using T = typename decltype(tag)::type;
        if constexpr (!is_numeric_element<T>) {
            return std::nullopt;
        } else {
            icm::vector<T> values(count, boost::container::default_init);
            a.holder()->copy_data(
                std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(values.data()), count * sizeof(T)));
            return impl::make_vector_array_with_shape<T>(std::move(values), std::move(result_shape));
        }
    });
}

} // namespace

array eval(array a)
{
    if (a.is_null()) {
        throw invalid_operation("Can't eval null array");
    }
    if (a.is_contiguous()) {
        return a;
    }
    if (a.is_lazy()) {
        return a.holder()->eval();
    }
    if (is_non_numeric(a.dtype())) {
        throw invalid_dynamic_eval();
    }
    return impl::materialize(a);
}

std::pair<array, bool> try_eval(const array& a)
{
    try {
        return {eval(a), true};
    } catch (const invalid_dynamic_eval&) {
        return {a, false};
    }
}

namespace impl {

icm::shape uniform_shape(const array& a)
{
    const std::uint64_t rows = a.size();
    const icm::shape first = a[0].shape();
    for (std::uint64_t w = 1; w < rows; ++w) {
        if (!same_extents(first, a[w].shape())) {
            throw invalid_dynamic_eval_shapes_missmatch();
        }
    }
    icm::shape::extent_vector extents;
    extents.reserve(first.size() + 1);
    extents.push_back(static_cast<std::int64_t>(rows));
    extents.insert(extents.end(), first.begin(), first.end());
    return icm::shape(std::span<const std::int64_t>(extents.data(), extents.size()));
}

std::pair<array, const std::uint8_t*> contiguous_run(const array& a)
{
    const std::uint64_t rows = a.size();
    if (rows == 0) {
        return {array(), nullptr};
    }
    array first = a[0];
    if (!first.is_contiguous()) {
        return {array(), nullptr};
    }
    const auto first_bytes = first.data();
    if (!has_stable_data(first, first_bytes)) {
        return {array(), nullptr};
    }
    const std::uint8_t* start = first_bytes.data();
    const std::uint8_t* end = start + first_bytes.size();
    for (std::uint64_t k = 1; k < rows; ++k) {
        const array next = a[k];
        if (!next.is_contiguous() || next.dtype() != first.dtype()) {
            return {array(), nullptr};
        }
        const auto bytes = next.data();
        if (!has_stable_data(next, bytes) || bytes.data() != end) {
            return {array(), nullptr};
        }
        end += bytes.size();
    }
    return {std::move(first), start};
}

array gather_elements(nd::dtype d, const icm::shape& s, std::uint64_t count, std::uint64_t rows, const array& a)
{
    return visit_dtype(d, [&](auto tag) -> array {
        using T = typename decltype(tag)::type;
        if constexpr (!is_numeric_element<T>) {
            throw invalid_dynamic_eval();
        } else {
            icm::vector<T> values;
            values.reserve(count);
            for (std::uint64_t i = 0; i < rows; ++i) {
                const array e = eval(a[i]);
                if (e.dtype() != d) {
                    // Rows of another dtype cannot be read as this one's
                    // elements.
                    throw invalid_dynamic_eval();
                }
                const auto bytes = e.data();
                const std::size_t n = bytes.size() / sizeof(T);
                if (n == 0) {
                    // An empty row may have no bytes at all to copy from.
                    continue;
                }
                const std::size_t old = values.size();
                values.resize(old + n, boost::container::default_init);
                std::memcpy(values.data() + old, bytes.data(), n * sizeof(T));
            }
            if (values.size() != count) {
                // A sub-array whose elements do not fill its shape.
                throw invalid_dynamic_eval_shapes_missmatch();
            }
            icm::shape result_shape = s;
            return make_vector_array_with_shape<T>(std::move(values), std::move(result_shape));
        }
    });
}

array materialize(const array& a)
{
    const auto d = a.dtype();
    icm::shape s = a.shape();
    if (s.size() == 0) {
        return visit_dtype(d, [&](auto tag) -> array {
            using T = typename decltype(tag)::type;
            if constexpr (!is_numeric_element<T>) {
                throw invalid_dynamic_eval();
            } else {
                return array(a.value<T>(0));
            }
        });
    }
    const std::uint64_t rows = static_cast<std::uint64_t>(s[0]);
    if (rows == 0) {
        return visit_dtype(d, [&](auto tag) -> array {
            using T = typename decltype(tag)::type;
            return make_vector_array_with_shape<T>(icm::vector<T>(), std::move(s));
        });
    }
    if (auto copied = copy_all_rows(a, d, rows)) {
        return std::move(*copied);
    }
    bool dynamic = false;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const array row = a[i];
        if (row.is_null_value()) {
            throw invalid_dynamic_eval();
        }
        if (row.is_dynamic()) {
            dynamic = true;
            break;
        }
    }
    if (dynamic) {
        icm::vector<array> evaluated;
        evaluated.reserve(rows);
        for (std::uint64_t j = 0; j < rows; ++j) {
            array e = eval(a[j]);
            if (e.is_dynamic()) {
                // Evaluating the gathered rows again would come back here
                // with the same rows and never end.
                throw invalid_dynamic_eval();
            }
            evaluated.push_back(std::move(e));
        }
        return eval(make_dynamic_array(std::move(evaluated)));
    }
    icm::shape uniform = uniform_shape(a);
    const std::uint64_t count = static_cast<std::uint64_t>(uniform.volume());
    auto [first, start] = contiguous_run(a);
    if (start != nullptr) {
        const std::uint64_t byte_size = count * dtype_width(first.dtype());
        array view = make_chained_eval_array(a, std::move(first), byte_size, uniform);
        if (view.data().data() == start) {
            return view;
        }
    }
    return gather_elements(d, uniform, count, rows, a);
}

void copy_array_data(const array& a, std::uint8_t* destination, std::size_t bytes)
{
    if (a.is_null()) {
        return;
    }
    const auto d = a.dtype();
    if (a.is_contiguous()) {
        const auto data = a.data();
        copy_element_bytes(d, data.data(), destination, std::min<std::size_t>(data.size(), bytes));
        return;
    }
    if ((a.flags() & array::flag_lazy_copy) != 0) {
        a.holder()->copy_data(std::span<std::uint8_t>(destination, bytes));
        return;
    }
    // Rows of str and bytes arrays hold characters, not the element records
    // the destination takes.
    if (d == nd::dtype::str || d == nd::dtype::bytes) {
        throw invalid_dynamic_eval();
    }
    if (to_code(d) > 16) {
        throw unknown_dtype();
    }
    const icm::shape shape = a.shape();
    const std::uint64_t rows = shape.size() == 0 ? 0 : static_cast<std::uint64_t>(shape[0]);
    if (rows == 0) {
        return;
    }
    const std::size_t width = copy_width(d);
    const icm::shape uniform = uniform_shape(a);
    const std::uint64_t count = static_cast<std::uint64_t>(uniform.volume());
    const auto [first, start] = contiguous_run(a);
    // The run holds elements of its rows' dtype: copied as this array's, rows
    // of a narrower one would be read past their end.
    if (start != nullptr && first.dtype() == d) {
        copy_element_bytes(d, start, destination, std::min<std::size_t>(count * width, bytes));
        return;
    }
    const std::uint64_t chunk = (count / rows) * width;
    for (std::uint64_t i = 0; i < rows; ++i) {
        array row = a[i];
        // A row of another dtype (a computed row whose kernel widened or
        // narrowed it) is converted first: its own bytes would fill only
        // part of its slot, or more than it, and not as this dtype's values.
        if (!row.is_null() && row.dtype() != d) {
            row = cast(std::move(row), d);
        }
        copy_array_data(row, destination + i * chunk, chunk);
    }
}

} // namespace impl
} // namespace nd
