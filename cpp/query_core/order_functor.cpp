#include "query_core/order_functor.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/f16.hpp"
#include "nd/kinds/text_rows.hpp"
#include "nd/values/eval.hpp"
#include "query_core/exception.hpp"
#include "query_core/json_of_row.hpp"

namespace query_core {
namespace {

// The buffer need not be aligned for From (an inline scalar keeps its value
// after a kind byte), so each value is copied out byte-wise; the copies
// compile to plain loads.
template <typename From, typename To>
void copy_dense(const nd::array& values, icm::vector<To>& out)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(values.typed_data<From>().data());
    for (std::size_t i = 0; i < out.size(); ++i) {
        From value;
        std::memcpy(&value, bytes + i * sizeof(From), sizeof(From));
        out[i] = static_cast<To>(value);
    }
}

// Whether an array lays its rows out as one contiguous run of one element
// each.
bool one_element_per_row(const nd::array& values)
{
    if (values.is_dynamic() || !values.is_contiguous() || values.ndim() == 0) {
        return false;
    }
    const icm::shape s = values.shape();
    for (std::size_t d = 1; d < s.size(); ++d) {
        if (s[d] != 1) {
            return false;
        }
    }
    return true;
}

// Dense arrays of one value per row are read from their buffer in one loop.
template <typename To>
bool dense_numbers(const nd::array& values, icm::vector<To>& out)
{
    if (!one_element_per_row(values) || !nd::is_arithmetic(values.dtype())) {
        return false;
    }
    nd::visit_dtype(values.dtype(), [&]<typename T>(std::type_identity<T>) {
        if constexpr (nd::is_arithmetic(nd::dtype_of_v<T>)) {
            copy_dense<T>(values, out);
        }
    });
    return true;
}

// The key of a missing row (the missing side of a join): NaN for floating
// keys, the largest value for integer keys, so that it sorts after every
// value in ascending order.
template <typename T>
T missing_key() noexcept
{
    if constexpr (std::is_floating_point_v<T>) {
        return std::numeric_limits<T>::quiet_NaN();
    } else {
        return std::numeric_limits<T>::max();
    }
}

icm::vector<int> missing_flags_of(const nd::array& values);

// The number keys of the values of an array functor, as values of type T,
// and with `missing` their missing flags, from the same evaluation and the
// same row reads.
template <typename T>
icm::vector<T> number_keys_of(const nd::array& values, icm::vector<int>* missing)
{
    const std::uint64_t rows = values.size();
    icm::vector<T> numbers(rows, T{});
    if (dense_numbers(values, numbers)) {
        if (missing != nullptr) {
            *missing = missing_flags_of(values);
        }
        return numbers;
    }
    if (values.is_lazy() && !values.is_dynamic() && values.ndim() > 0) {
        // A computed key (such as `a % 1000`) is evaluated in one typed
        // loop and read from its buffer; what the evaluation refuses is
        // left to the row reads below, which report it as before.
        try {
            const nd::array evaluated = nd::eval(values);
            if (dense_numbers(evaluated, numbers)) {
                if (missing != nullptr) {
                    *missing = missing_flags_of(evaluated);
                }
                return numbers;
            }
        } catch (const std::exception&) {
        }
    }
    if (missing != nullptr) {
        missing->assign(rows, 0);
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
        const nd::array row = values[i];
        if (row.is_null() || row.is_null_value()) {
            numbers[i] = missing_key<T>();
            if (missing != nullptr) {
                (*missing)[i] = 1;
            }
            continue;
        }
        if (scalar_element_count(row) != 1) {
            throw exception("Can't convert array to scalar in ORDER/SAMPLE/GROUP expressions.");
        }
        numbers[i] = row.value<T>(0);
    }
    return numbers;
}

// The number keys of an array functor, as values of type T.
template <typename T>
generic_functor<T> number_keys(const generic_functor<nd::array>& functor, nd::dtype key_dtype)
{
    typename generic_functor<T>::range_functor result;
    result.function = [source = functor](morvenic_core::sample_range range, const data_map& data,
                                         std::int64_t parameter_set) {
        return number_keys_of<T>(source(range, data, parameter_set), nullptr);
    };
    result.expression = functor.expression();
    result.type = nd::type(nd::scalar_type(key_dtype));
    result.htype = morvenic_core::htype::generic;
    return result;
}

// Booleans and integers of up to 32 bits take double keys, which hold each
// of their values exactly and give a missing row NaN: it then orders after
// every value in both directions, as a missing float does. No 64-bit integer
// is free to stand for a missing row beside the values of these dtypes.
bool has_narrow_integer_keys(nd::dtype d) noexcept
{
    return d == nd::dtype::boolean || (nd::is_integral(d) && nd::dtype_size(d) <= sizeof(std::int32_t));
}

// A dtype not known when the key is compiled (a DATA sample of a column the
// statement does not read, a registered function's result) takes double
// keys: float32 keys would merge values that differ past 24 bits.
bool has_double_keys(nd::dtype d) noexcept
{
    return d == nd::dtype::int128 || d == nd::dtype::float64 || d == nd::dtype::unknown || has_narrow_integer_keys(d);
}

icm::const_json json_key(const nd::array& row)
{
    return json_of_row(row, json_row_rules::order_keys());
}

// Whether every row of an array holds one plain number: such an array has
// no missing row.
bool dense_rows(const nd::array& values)
{
    if (!one_element_per_row(values)) {
        return false;
    }
    const auto rows = values.shape()[0];
    return nd::is_arithmetic(values.dtype()) &&
           values.data().size() == static_cast<std::size_t>(rows) * nd::dtype_size(values.dtype());
}

} // namespace

template <>
generic_functor<float> meta_to_generic<float>(const generic_functor<nd::array>& functor)
{
    return number_keys<float>(functor, nd::dtype::float32);
}

template <>
generic_functor<double> meta_to_generic<double>(const generic_functor<nd::array>& functor)
{
    return number_keys<double>(functor, nd::dtype::float64);
}

template <>
generic_functor<std::int64_t> meta_to_generic<std::int64_t>(const generic_functor<nd::array>& functor)
{
    return number_keys<std::int64_t>(functor, nd::dtype::int64);
}

template <>
generic_functor<std::uint64_t> meta_to_generic<std::uint64_t>(const generic_functor<nd::array>& functor)
{
    return number_keys<std::uint64_t>(functor, nd::dtype::uint64);
}

namespace {

icm::vector<icm::const_json> json_keys_of(const nd::array& values)
{
    icm::vector<icm::const_json> keys;
    keys.reserve(values.size());
    for (std::uint64_t i = 0; i < values.size(); ++i) {
        const nd::array row = values[i];
        if (row.is_dynamic()) {
            throw exception("Can't convert array to json in ORDER expression.");
        }
        keys.push_back(json_key(row));
    }
    return keys;
}

icm::vector<std::string> text_keys_of(const nd::array& values)
{
    icm::vector<std::string> keys(values.size());
    for (std::uint64_t i = 0; i < values.size(); ++i) {
        const nd::array row = values[i];
        // A text is one value; a list of them has a dimension even when it
        // is empty (and then holds no bytes to read).
        if (row.is_dynamic() || row.ndim() != 0) {
            throw exception("Can't convert list of strings to string in ORDER expression.");
        }
        const auto bytes = row.data();
        keys[i].assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return keys;
}

} // namespace

template <>
icm::vector<int> keys_of<int>(const nd::array& values, icm::vector<int>* missing)
{
    return number_keys_of<int>(values, missing);
}

template <>
icm::vector<float> keys_of<float>(const nd::array& values, icm::vector<int>* missing)
{
    return number_keys_of<float>(values, missing);
}

template <>
icm::vector<std::string> keys_of<std::string>(const nd::array& values, icm::vector<int>* missing)
{
    if (missing != nullptr) {
        *missing = missing_flags_of(values);
    }
    return text_keys_of(values);
}

template <>
icm::vector<icm::const_json> keys_of<icm::const_json>(const nd::array& values, icm::vector<int>* missing)
{
    if (missing != nullptr) {
        *missing = missing_flags_of(values);
    }
    return json_keys_of(values);
}

template <>
icm::vector<std::int64_t> keys_of<std::int64_t>(const nd::array& values, icm::vector<int>* missing)
{
    return number_keys_of<std::int64_t>(values, missing);
}

template <>
icm::vector<double> keys_of<double>(const nd::array& values, icm::vector<int>* missing)
{
    return number_keys_of<double>(values, missing);
}

template <>
icm::vector<std::uint64_t> keys_of<std::uint64_t>(const nd::array& values, icm::vector<int>* missing)
{
    return number_keys_of<std::uint64_t>(values, missing);
}

order_functor meta_to_order(const generic_functor<nd::array>& functor)
{
    const bool json_source = functor.htype() == morvenic_core::htype::json;
    const nd::dtype d = json_source ? nd::dtype::object : functor.dtype();
    if (d == nd::dtype::object) {
        generic_functor<icm::const_json>::range_functor result;
        result.function = [source = functor](morvenic_core::sample_range range, const data_map& data, std::int64_t k) {
            return json_keys_of(source(range, data, k));
        };
        result.expression = functor.expression();
        result.type = functor.type();
        result.htype = morvenic_core::htype::json;
        return generic_functor<icm::const_json>(std::move(result));
    }
    if (d == nd::dtype::str) {
        generic_functor<std::string>::range_functor result;
        result.function = [source = functor](morvenic_core::sample_range range, const data_map& data, std::int64_t k) {
            return text_keys_of(source(range, data, k));
        };
        result.expression = functor.expression();
        result.type = functor.type();
        result.htype = morvenic_core::htype::text;
        return generic_functor<std::string>(std::move(result));
    }
    if (d == nd::dtype::int64) {
        return meta_to_generic<std::int64_t>(functor);
    }
    if (d == nd::dtype::uint64) {
        return meta_to_generic<std::uint64_t>(functor);
    }
    if (has_double_keys(d)) {
        return meta_to_generic<double>(functor);
    }
    return meta_to_generic<float>(functor);
}

namespace {

// The missing rows of a column of texts, read in place a block at a time;
// false, with `flags` unspecified, when the array cannot be read so.
bool text_missing_flags(const nd::array& values, icm::vector<int>& flags)
{
    const std::uint64_t rows = values.size();
    std::string_view texts[nd::text_block_rows];
    bool missing[nd::text_block_rows];
    for (std::uint64_t first = 0; first < rows; first += nd::text_block_rows) {
        const std::uint64_t count = std::min(nd::text_block_rows, rows - first);
        if (!nd::text_rows(values, first, count, texts, missing)) {
            return false;
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            flags[first + k] = missing[k] ? 1 : 0;
        }
    }
    return true;
}

icm::vector<int> missing_flags_of(const nd::array& values)
{
    const std::uint64_t rows = values.size();
    icm::vector<int> flags(rows, 0);
    if (dense_rows(values)) {
        return flags;
    }
    if (values.dtype() == nd::dtype::str && text_missing_flags(values, flags)) {
        return flags;
    }
    if (values.is_lazy() && !values.is_dynamic() && values.ndim() > 0) {
        try {
            if (dense_rows(nd::eval(values))) {
                return flags;
            }
        } catch (const std::exception&) {
        }
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
        const nd::array row = values[i];
        flags[i] = row.is_null() || row.is_null_value() ? 1 : 0;
    }
    return flags;
}

} // namespace

generic_functor<int> order_missing_flags(const order_functor& key, const generic_functor<nd::array>& functor)
{
    if (!std::holds_alternative<generic_functor<std::int64_t>>(key) &&
        !std::holds_alternative<generic_functor<std::uint64_t>>(key)) {
        return {};
    }
    return missing_flags(functor);
}

generic_functor<int> missing_flags(const generic_functor<nd::array>& functor)
{
    const bool json_source = functor.htype() == morvenic_core::htype::json;
    const nd::dtype d = json_source ? nd::dtype::object : functor.dtype();
    // A missing JSON value is null, a key that already stands apart. A
    // missing text has the empty text's key, and the flags tell them apart.
    if (d == nd::dtype::object) {
        return {};
    }
    generic_functor<int>::range_functor result;
    result.function = [source = functor](morvenic_core::sample_range range, const data_map& data,
                                         std::int64_t parameter_set) {
        return missing_flags_of(source(range, data, parameter_set));
    };
    result.expression = functor.expression();
    result.type = nd::type(nd::scalar_type(nd::dtype::int32));
    result.htype = morvenic_core::htype::generic;
    return result;
}

bool has_order(const order_functor& order) noexcept
{
    if (order.valueless_by_exception()) {
        return false;
    }
    return std::visit([](const auto& f) { return is_set(f); }, order);
}

const expr& order_expression(const order_functor& order) noexcept
{
    return std::visit([](const auto& f) -> const expr& { return f.expression(); }, order);
}

} // namespace query_core
