/*
 * Writes one sample into one row of an engine vector, along a scalar path and a list path. On the
 * scalar path a null becomes NULL, a text or blob column gets bytes or formatted text, and other
 * columns get the number through a numeric_cell, whose range check throws instead of wrapping. On
 * the list path the recursion peels off leading dimensions until a matrix is left, then copies its
 * values in one go. The current list sizes serve as the append position, so rows are added one
 * after another, and each level is reserved and resized before anything is written into it.
 */
#include "query_engine/scan/cell_fill.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/f16.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/hugeint.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"

namespace query_engine {

namespace {

using duckdb::FlatVector;
using duckdb::idx_t;
using duckdb::ListVector;
using duckdb::LogicalTypeId;
using duckdb::PhysicalType;
using duckdb::StringVector;

// The number as the refusal message shows it, read from the field that is exact for its origin. An
// unsigned value is cast back first: 2^64 - 1 is held as -1 in `integer` and prints as
// 18446744073709551615.
std::string value_text(const numeric_cell& v)
{
    switch (v.from) {
    case numeric_cell::origin::signed_integer: return fmt::format("{}", v.integer);
    case numeric_cell::origin::unsigned_integer: return fmt::format("{}", static_cast<std::uint64_t>(v.integer));
    case numeric_cell::origin::floating: break;
    }
    return fmt::format("{}", v.real);
}

// Being noreturn lets checked_integer end with this call on its failing paths without returning a
// value.
[[noreturn]] void refuse(const numeric_cell& v, const duckdb::Vector& vector)
{
    throw numeric_cell_out_of_range(value_text(v), vector.GetType().ToString());
}

// The value as an integer of the target's range [low, high], or a refusal.
// Floats are converted toward zero; NaN and values outside never wrap.
template <typename T>
T checked_integer(const numeric_cell& v, const duckdb::Vector& vector)
{
    constexpr auto low = std::numeric_limits<T>::min();
    constexpr auto high = std::numeric_limits<T>::max();
    switch (v.from) {
    case numeric_cell::origin::signed_integer:
        // Signed and unsigned targets are compared in their own signedness. Cast to int64, the
        // uint64 maximum would be -1, and no value could pass the upper check.
        if constexpr (std::is_signed_v<T>) {
            if (v.integer >= static_cast<std::int64_t>(low) && v.integer <= static_cast<std::int64_t>(high)) {
                return static_cast<T>(v.integer);
            }
        } else {
            if (v.integer >= 0 && static_cast<std::uint64_t>(v.integer) <= static_cast<std::uint64_t>(high)) {
                return static_cast<T>(v.integer);
            }
        }
        break;
    case numeric_cell::origin::unsigned_integer: {
        // The cast undoes the one in cell_of and restores the original unsigned value, so one
        // upper bound is enough.
        const auto u = static_cast<std::uint64_t>(v.integer);
        if (u <= static_cast<std::uint64_t>(high)) {
            return static_cast<T>(u);
        }
        break;
    }
    case numeric_cell::origin::floating: {
        const double t = std::trunc(v.real);
        // 2^63 and 2^64 are exact doubles; the bounds below are exclusive
        // there so that no conversion overflows.
        const double upper = std::is_same_v<T, std::int64_t>    ? 9223372036854775808.0
                             : std::is_same_v<T, std::uint64_t> ? 18446744073709551616.0
                                                                : static_cast<double>(high) + 1.0;
        // The upper bound is one past the maximum and is tested after truncation: for int8, 127.9
        // becomes 127 and is stored, while 128.0 is refused. For an unsigned target -0.5 truncates
        // to zero and is stored as 0. Both infinities fail one of the two bounds.
        if (!std::isnan(t) && t >= static_cast<double>(low) && t < upper) {
            return static_cast<T>(t);
        }
        break;
    }
    }
    refuse(v, vector);
}

// Writes the value alone and leaves the validity mask as it is, so the row must not already be
// marked NULL. T must be the vector's physical type, since the data is addressed as an array of T.
template <typename T>
void put(duckdb::Vector& vector, idx_t row, T value)
{
    FlatVector::GetData<T>(vector)[row] = value;
}

// AddString copies the bytes into storage the vector owns, or into the string_t itself when they
// are short, so the sample's buffer may be released afterwards.
void add_text(duckdb::Vector& vector, idx_t row, std::span<const std::uint8_t> bytes)
{
    FlatVector::GetData<duckdb::string_t>(vector)[row] =
        StringVector::AddString(vector, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void add_text(duckdb::Vector& vector, idx_t row, const std::string& text)
{
    FlatVector::GetData<duckdb::string_t>(vector)[row] = StringVector::AddString(vector, text);
}

// The readable text of a text or object sample: its bytes, or the JSON text
// of the dictionary an object sample holds.
void add_sample_text(duckdb::Vector& vector, idx_t row, const nd::array& sample)
{
    if (sample.dtype() == nd::dtype::object) {
        add_text(vector, row, nd::dict_to_text(nd::element_at(sample, 0)));
    } else {
        add_text(vector, row, sample.data());
    }
}

// One-byte integers are widened to int so that they are formatted as numbers: an int8 of 65 gives
// "65", not a letter.
template <typename T>
std::string number_text(T value)
{
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (sizeof(T) == 1) {
        return fmt::format("{}", static_cast<int>(value));
    } else {
        return fmt::format("{}", value);
    }
}

// Fills both views of the number, because neither is exact for every source: 2^53 + 1 survives in
// `integer` but is rounded in `real`, and 0.5 survives only in `real`. Smaller unsigned types fit
// int64 and count as signed; uint64 keeps its bits and is flagged unsigned.
template <typename T>
numeric_cell cell_of(T value)
{
    if constexpr (std::is_floating_point_v<T>) {
        const double d = value;
        const double t = std::trunc(d);
        // Converting NaN or a double outside int64 is undefined in C++, so `integer` is 0 then.
        // That 0 is not stored as a value, because floating cells are checked and written from
        // `real`.
        const bool fits = !std::isnan(t) && t >= -9223372036854775808.0 && t < 9223372036854775808.0;
        return {fits ? static_cast<std::int64_t>(t) : 0, d, numeric_cell::origin::floating};
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return {static_cast<std::int64_t>(value), static_cast<double>(value), numeric_cell::origin::unsigned_integer};
    } else {
        return {static_cast<std::int64_t>(value), static_cast<double>(value), numeric_cell::origin::signed_integer};
    }
}

// Calls f with element 0 of a numeric sample read at its own type; returns
// false for dtypes that are not plain numbers.
template <typename F>
bool with_number(const nd::array& sample, F&& f)
{
    switch (sample.dtype()) {
    case nd::dtype::boolean: f(sample.value<bool>(0)); return true;
    case nd::dtype::uint8: f(sample.value<std::uint8_t>(0)); return true;
    case nd::dtype::uint16: f(sample.value<std::uint16_t>(0)); return true;
    case nd::dtype::uint32: f(sample.value<std::uint32_t>(0)); return true;
    case nd::dtype::uint64: f(sample.value<std::uint64_t>(0)); return true;
    case nd::dtype::int8: f(sample.value<std::int8_t>(0)); return true;
    case nd::dtype::int16: f(sample.value<std::int16_t>(0)); return true;
    case nd::dtype::int32: f(sample.value<std::int32_t>(0)); return true;
    case nd::dtype::int64: f(sample.value<std::int64_t>(0)); return true;
    case nd::dtype::float32: f(sample.value<float>(0)); return true;
    case nd::dtype::float64: f(sample.value<double>(0)); return true;
    case nd::dtype::str:
    case nd::dtype::object:
    case nd::dtype::bytes:
    case nd::dtype::bfloat16:
    case nd::dtype::float16:
    case nd::dtype::int128: return false;
    case nd::dtype::unknown: break;
    }
    throw nd::unknown_dtype();
}

// T stands for the element width alone; the bits are copied unchanged. The child must already have
// room for offset + count elements, as nothing is reserved here.
template <typename T>
void copy_fixed(const nd::array& sample, duckdb::Vector& child, idx_t offset, idx_t count)
{
    // A strided sample is evaluated into a contiguous one first, since one memcpy needs the values
    // side by side. `flat` must outlive `bytes`, which points into it.
    const nd::array flat = sample.is_contiguous() ? sample : nd::eval(sample);
    const auto bytes = flat.data();
    // Keeps the memcpy inside the sample's buffer: 6 values of 4 bytes need at least 24 bytes.
    if (bytes.size() < count * sizeof(T)) {
        throw nd::invalid_operation("sample holds fewer values than its shape");
    }
    std::memcpy(child.GetData() + offset * sizeof(T), bytes.data(), count * sizeof(T));
}

} // namespace

bool is_null_sample(const nd::array& a) noexcept
{
    return a.is_null() || a.is_null_value();
}

PhysicalType fixed_physical_type(nd::dtype d) noexcept
{
    switch (d) {
    case nd::dtype::boolean: return PhysicalType::BOOL;
    case nd::dtype::uint8: return PhysicalType::UINT8;
    case nd::dtype::uint16: return PhysicalType::UINT16;
    case nd::dtype::uint32: return PhysicalType::UINT32;
    case nd::dtype::uint64: return PhysicalType::UINT64;
    case nd::dtype::int8: return PhysicalType::INT8;
    case nd::dtype::int16: return PhysicalType::INT16;
    case nd::dtype::int32: return PhysicalType::INT32;
    case nd::dtype::int64: return PhysicalType::INT64;
    // Half floats map to a wider type than their own, so their lists are converted element by
    // element instead of going through copy_fixed.
    case nd::dtype::float32:
    case nd::dtype::bfloat16:
    case nd::dtype::float16: return PhysicalType::FLOAT;
    case nd::dtype::float64: return PhysicalType::DOUBLE;
    case nd::dtype::int128: return PhysicalType::INT128;
    default: return PhysicalType::INVALID;
    }
}

// Compares storage types, not logical ones, so a DATE child, which the engine stores as INT32,
// accepts int32 samples.
void expect_physical_type(const duckdb::Vector& vector, PhysicalType expected)
{
    const auto found = vector.GetType().InternalType();
    if (found != expected) {
        throw duckdb::InternalException("Expected vector of type %s, but found vector of type %s",
                                        duckdb::TypeIdToString(expected), duckdb::TypeIdToString(found));
    }
}

// Chooses by logical type, so a DATE or DECIMAL column is declined although it is stored as an
// integer.
bool store_numeric_cell(duckdb::Vector& vector, idx_t row, const numeric_cell& value)
{
    switch (vector.GetType().id()) {
    case LogicalTypeId::BOOLEAN:
        // NaN compares unequal to 0 and would otherwise be stored as true.
        if (value.from == numeric_cell::origin::floating && std::isnan(value.real)) {
            refuse(value, vector);
        }
        // A float is tested by its double: 0.5 is true, though its truncated integer is 0.
        put<bool>(vector, row, value.from == numeric_cell::origin::floating ? value.real != 0 : value.integer != 0);
        return true;
    case LogicalTypeId::TINYINT: put(vector, row, checked_integer<std::int8_t>(value, vector)); return true;
    case LogicalTypeId::SMALLINT: put(vector, row, checked_integer<std::int16_t>(value, vector)); return true;
    case LogicalTypeId::INTEGER: put(vector, row, checked_integer<std::int32_t>(value, vector)); return true;
    case LogicalTypeId::BIGINT: put(vector, row, checked_integer<std::int64_t>(value, vector)); return true;
    case LogicalTypeId::UTINYINT: put(vector, row, checked_integer<std::uint8_t>(value, vector)); return true;
    case LogicalTypeId::USMALLINT: put(vector, row, checked_integer<std::uint16_t>(value, vector)); return true;
    case LogicalTypeId::UINTEGER: put(vector, row, checked_integer<std::uint32_t>(value, vector)); return true;
    case LogicalTypeId::UBIGINT: put(vector, row, checked_integer<std::uint64_t>(value, vector)); return true;
    case LogicalTypeId::FLOAT: put(vector, row, static_cast<float>(value.real)); return true;
    case LogicalTypeId::DOUBLE: put(vector, row, value.real); return true;
    default: return false;
    }
}

// The null test comes first because everything after it reads the sample's dtype or element 0.
// Just that element is used, whatever the sample's size.
void fill_scalar_cell(duckdb::Vector& vector, idx_t row, const nd::array& sample)
{
    if (is_null_sample(sample)) {
        FlatVector::SetNull(vector, row, true);
        return;
    }
    const auto target = vector.GetType().id();
    if (target == LogicalTypeId::VARCHAR || target == LogicalTypeId::BLOB) {
        switch (sample.dtype()) {
        case nd::dtype::str:
        case nd::dtype::bytes: add_text(vector, row, sample.data()); return;
        case nd::dtype::object: add_sample_text(vector, row, sample); return;
        default: break;
        }
        if (!with_number(sample, [&](auto v) { add_text(vector, row, number_text(v)); })) {
            FlatVector::SetNull(vector, row, true);
        }
        return;
    }
    // `numeric` says whether the sample could be read as a plain number, `stored` whether the
    // column type took it. A value out of range takes neither route to NULL: its exception passes
    // through to the caller.
    bool stored = false;
    const bool numeric = with_number(sample, [&](auto v) { stored = store_numeric_cell(vector, row, cell_of(v)); });
    if (!numeric || !stored) {
        FlatVector::SetNull(vector, row, true);
    }
}

// Writes values without changing the child's list size; the caller has reserved and set it.
void append_list_elements(const nd::array& sample, duckdb::Vector& child, idx_t offset, idx_t count)
{
    // Returns before any dtype or type check, so an empty sample is accepted whatever its dtype.
    if (count == 0) {
        return;
    }
    const auto d = sample.dtype();
    switch (d) {
    case nd::dtype::str:
    case nd::dtype::object:
    case nd::dtype::bytes: {
        // The engine stores VARCHAR and BLOB with the same physical type, so this check admits
        // both.
        expect_physical_type(child, PhysicalType::VARCHAR);
        for (idx_t j = 0; j < count; ++j) {
            const nd::array element = sample[j];
            if (element.is_null()) {
                throw nd::invalid_operation("Null array");
            }
            // A missing item (of a sequence of nullable texts) is a NULL
            // element, not the empty text its lack of bytes would give.
            if (element.is_null_value()) {
                FlatVector::SetNull(child, offset + j, true);
                continue;
            }
            // Bytes need not be valid UTF-8, so they go through the call that also takes blobs.
            if (d == nd::dtype::bytes) {
                FlatVector::GetData<duckdb::string_t>(child)[offset + j] = StringVector::AddStringOrBlob(
                    child, reinterpret_cast<const char*>(element.data().data()), element.data().size());
            } else {
                add_sample_text(child, offset + j, element);
            }
        }
        return;
    }
    // Thrown ahead of the physical type check below, which would otherwise report a mismatch with
    // INVALID.
    case nd::dtype::unknown: throw nd::unknown_dtype();
    default: break;
    }
    expect_physical_type(child, fixed_physical_type(d));
    // Types of equal width share one instantiation: a float32 list is moved as uint32 bit
    // patterns, with no conversion.
    switch (d) {
    case nd::dtype::boolean:
    case nd::dtype::uint8:
    case nd::dtype::int8: return copy_fixed<std::uint8_t>(sample, child, offset, count);
    case nd::dtype::uint16:
    case nd::dtype::int16: return copy_fixed<std::uint16_t>(sample, child, offset, count);
    case nd::dtype::uint32:
    case nd::dtype::int32:
    case nd::dtype::float32: return copy_fixed<std::uint32_t>(sample, child, offset, count);
    case nd::dtype::uint64:
    case nd::dtype::int64:
    case nd::dtype::float64: return copy_fixed<std::uint64_t>(sample, child, offset, count);
    case nd::dtype::bfloat16:
    case nd::dtype::float16: {
        // Half floats are widened one by one; FLOAT holds them exactly.
        const nd::array flat = nd::eval(sample);
        auto* out = FlatVector::GetData<float>(child) + offset;
        for (idx_t j = 0; j < count; ++j) {
            out[j] = flat.value<float>(j);
        }
        return;
    }
    case nd::dtype::int128: {
        const nd::array flat = nd::eval(sample);
        auto* out = FlatVector::GetData<duckdb::hugeint_t>(child) + offset;
        for (idx_t j = 0; j < count; ++j) {
            const auto v = flat.value<__int128>(j);
            // Splits the value into a signed upper and an unsigned lower half: 2^64 + 5 gives (1,
            // 5), and -1 gives (-1, 2^64 - 1).
            out[j] = duckdb::hugeint_t(static_cast<std::int64_t>(v >> 64), static_cast<std::uint64_t>(v));
        }
        return;
    }
    default: return;
    }
}

// For a 2 x 3 sample with middle_offset 4 and inner_offset 10, the values fill inner 10 to 15,
// middle entries 4 and 5 become (10, 3) and (13, 3), and the outer entry becomes (4, 2).
void copy_matrix_elements(const nd::array& sample, duckdb::Vector& middle, duckdb::Vector& inner, idx_t middle_offset,
                          idx_t inner_offset, std::int64_t rows, std::int64_t cols, duckdb::Vector& outer,
                          idx_t outer_row)
{
    // Checked here because a matrix with zero rows or columns makes append_list_elements return
    // without looking at the sample.
    if (sample.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    // Both counts must be non-negative, since idx_t is unsigned.
    const auto r = static_cast<idx_t>(rows);
    const auto c = static_cast<idx_t>(cols);
    append_list_elements(sample, inner, inner_offset, r * c);
    auto* middle_entries = ListVector::GetData(middle);
    for (idx_t i = 0; i < r; ++i) {
        middle_entries[middle_offset + i] = duckdb::list_entry_t(inner_offset + i * c, c);
    }
    ListVector::GetData(outer)[outer_row] = duckdb::list_entry_t(middle_offset, r);
}

// Appends behind what earlier rows left. After one 2 x 3 row, s0 is 2 and s1 is 6, so a 2 x 2 row
// gets middle entries (6, 2) and (8, 2) and the outer entry (2, 2).
void fill_matrix_row(duckdb::Vector& vector, idx_t row, const nd::array& sample, std::int64_t rows, std::int64_t cols)
{
    const auto r = static_cast<idx_t>(rows);
    const auto c = static_cast<idx_t>(cols);
    const idx_t s0 = ListVector::GetListSize(vector);
    // Reserve may move the child's buffers, so both levels are grown before copy_matrix_elements
    // fetches data pointers.
    ListVector::Reserve(vector, s0 + r);
    ListVector::SetListSize(vector, s0 + r);
    auto& child = ListVector::GetEntry(vector);
    const idx_t s1 = ListVector::GetListSize(child);
    ListVector::Reserve(child, s1 + r * c);
    ListVector::SetListSize(child, s1 + r * c);
    copy_matrix_elements(sample, child, ListVector::GetEntry(child), s0, s1, rows, cols, vector, row);
}

// Needs at least three dimensions, as the recursion ends when exactly three are left. For shape
// (2, 3, 4, 5) the row is a list of 2, each part recurses with (3, 4, 5), and that call writes
// three 4 x 5 matrices.
void fill_nested_row(duckdb::Vector& vector, idx_t row, const nd::array& sample, const icm::shape& shape)
{
    const auto d0 = static_cast<idx_t>(shape[0]);
    const idx_t s0 = ListVector::GetListSize(vector);
    ListVector::Reserve(vector, s0 + d0);
    // Claims all d0 child rows at once, so they stay adjacent and a single (offset, length) entry
    // can describe them. Deeper calls grow only the levels below.
    ListVector::SetListSize(vector, s0 + d0);
    auto& child = ListVector::GetEntry(vector);
    // The depth is the sample's dimension count, bounded by the column type's
    // nesting, which the engine type fixed; no input-sized recursion.
    const icm::shape inner = icm::shape::from_range(shape.begin() + 1, shape.end());
    for (idx_t i = 0; i < d0; ++i) {
        const nd::array part = sample[i];
        if (shape.size() == 3) {
            fill_matrix_row(child, s0 + i, part, shape[1], shape[2]);
        } else {
            fill_nested_row(child, s0 + i, part, inner);
        }
    }
    // With d0 of 0 the loop is skipped and the row becomes an empty list, not NULL.
    ListVector::GetData(vector)[row] = duckdb::list_entry_t(s0, d0);
}

} // namespace query_engine
