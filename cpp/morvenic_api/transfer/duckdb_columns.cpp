/*
 * Translates DuckDB column types and copies ranges of vector rows into arrays. Both public
 * functions branch on the type id: a list recurses into its child type, a scalar goes through one
 * shared dtype table, and a type missing from that table is refused with an exception. Rows are
 * then read by one of three helpers, for fixed-width values, strings or lists. The arrays hold
 * copies of the values, so they don't depend on the DuckDB vector afterwards.
 */
#include "morvenic_api/transfer/duckdb_columns.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "icm/vector.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"

namespace morvenic_api {

namespace {

// Lets a `unique_ptr` own a logical type handle, which DuckDB requires the caller to destroy. The
// destroy function takes the handle's address, and the address of this by-value copy serves for
// that.
struct logical_type_deleter {
    void operator()(duckdb_logical_type t) const noexcept { duckdb_destroy_logical_type(&t); }
};
using owned_type = std::unique_ptr<std::remove_pointer_t<duckdb_logical_type>, logical_type_deleter>;

// The names DuckDB's unmapped types go by in the refusal; binary data is
// called binary, as the other readers of such files call it.
std::string_view type_name(duckdb_type id) noexcept
{
    switch (id) {
    case DUCKDB_TYPE_BLOB: return "binary";
    case DUCKDB_TYPE_DECIMAL: return "decimal";
    case DUCKDB_TYPE_INTERVAL: return "interval";
    case DUCKDB_TYPE_HUGEINT: return "hugeint";
    case DUCKDB_TYPE_UHUGEINT: return "uhugeint";
    case DUCKDB_TYPE_UUID: return "uuid";
    case DUCKDB_TYPE_ENUM: return "enum";
    case DUCKDB_TYPE_STRUCT: return "struct";
    case DUCKDB_TYPE_MAP: return "map";
    case DUCKDB_TYPE_ARRAY: return "fixed_size_list";
    case DUCKDB_TYPE_UNION: return "union";
    case DUCKDB_TYPE_BIT: return "bit";
    case DUCKDB_TYPE_TIME_TZ: return "time_tz";
    case DUCKDB_TYPE_SQLNULL: return "null";
    default: return "unknown";
    }
}

[[noreturn]] void unsupported(duckdb_type id)
{
    throw exception("Unsupported Arrow type: " + std::string(type_name(id)));
}

// The dtype of a scalar DuckDB type, or unknown for a type that is not one.
nd::dtype scalar_dtype(duckdb_type id) noexcept
{
    // Each fixed-width type maps to a dtype of the same width as DuckDB's stored value, because
    // `fixed_rows` copies the bytes without converting them. A new entry must keep that match or
    // be given its own reader.
    switch (id) {
    case DUCKDB_TYPE_BOOLEAN: return nd::dtype::boolean;
    case DUCKDB_TYPE_UTINYINT: return nd::dtype::uint8;
    case DUCKDB_TYPE_TINYINT: return nd::dtype::int8;
    case DUCKDB_TYPE_USMALLINT: return nd::dtype::uint16;
    case DUCKDB_TYPE_SMALLINT: return nd::dtype::int16;
    case DUCKDB_TYPE_UINTEGER: return nd::dtype::uint32;
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_DATE: return nd::dtype::int32;
    case DUCKDB_TYPE_UBIGINT: return nd::dtype::uint64;
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIMESTAMP_TZ: return nd::dtype::int64;
    case DUCKDB_TYPE_FLOAT: return nd::dtype::float32;
    case DUCKDB_TYPE_DOUBLE: return nd::dtype::float64;
    case DUCKDB_TYPE_VARCHAR: return nd::dtype::str;
    default: return nd::dtype::unknown;
    }
}

// Bytes per row for `fixed_rows`. The default stands for the 64-bit dtypes; strings don't reach
// it, as `array_from_duckdb` sends them to `string_rows` first.
std::size_t width_of(nd::dtype d) noexcept
{
    switch (d) {
    case nd::dtype::boolean:
    case nd::dtype::uint8:
    case nd::dtype::int8: return 1;
    case nd::dtype::uint16:
    case nd::dtype::int16: return 2;
    case nd::dtype::uint32:
    case nd::dtype::int32:
    case nd::dtype::float32: return 4;
    default: return 8;
    }
}

// The fixed-width rows copied as they are, null rows zeroed: DuckDB leaves
// the value of a null row undefined.
nd::array fixed_rows(duckdb_vector vector, nd::dtype d, std::uint64_t first, std::uint64_t count)
{
    const auto width = width_of(d);
    std::vector<std::uint8_t> bytes(count * width);
    const auto* data = static_cast<const std::uint8_t*>(duckdb_vector_get_data(vector));
    // With no rows the source or target pointer may be null, which `memcpy` doesn't allow even for
    // zero bytes.
    if (count > 0) {
        std::memcpy(bytes.data(), data + first * width, count * width);
    }
    // DuckDB returns a null mask when no row is null. The mask is indexed by the vector's row and
    // the copy by its own: with `first` 10, `count` 3 and width 4, bytes 40 to 51 are copied, and
    // a null row 11 clears bytes 4 to 7 of the copy.
    if (const auto* validity = duckdb_vector_get_validity(vector)) {
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!duckdb_validity_row_is_valid(const_cast<std::uint64_t*>(validity), first + i)) {
                std::memset(bytes.data() + i * width, 0, width);
            }
        }
    }
    if (d == nd::dtype::boolean) {
        // A stored boolean byte is 0 or 1; anything else is read as true.
        for (auto& b : bytes) {
            b = b != 0 ? 1 : 0;
        }
    }
    return nd::make_buffer_array(base::read_buffer::adopt(std::move(bytes)), d);
}

// A missing mask means that every row is valid. The cast is there because DuckDB's function takes
// a non-const pointer, although it only reads the mask.
bool row_is_valid(const std::uint64_t* validity, std::uint64_t row) noexcept
{
    return validity == nullptr || duckdb_validity_row_is_valid(const_cast<std::uint64_t*>(validity), row);
}

nd::array string_rows(duckdb_vector vector, std::uint64_t first, std::uint64_t count)
{
    // DuckDB keeps short strings inside the `duckdb_string_t` itself, so the text is fetched
    // through the address of the element in the vector; the pointer of a temporary copy could
    // dangle.
    auto* data = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector));
    const auto* validity = duckdb_vector_get_validity(vector);
    icm::vector<nd::array> rows;
    rows.reserve(count);
    for (std::uint64_t i = first; i < first + count; ++i) {
        if (!row_is_valid(validity, i)) {
            // Null rows still add an element, which keeps the array's length equal to `count` and
            // later rows in their places.
            rows.push_back(nd::make_string_array(std::string()));
            continue;
        }
        rows.push_back(
            nd::make_string_array(std::string(duckdb_string_t_data(&data[i]), duckdb_string_t_length(data[i]))));
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

nd::array list_rows(duckdb_vector vector, duckdb_logical_type type, std::uint64_t first, std::uint64_t count)
{
    const owned_type child_type(duckdb_list_type_child_type(type));
    auto* child = duckdb_list_vector_get_child(vector);
    // Besides giving the dtype for null rows, this refuses an unmapped element type before any row
    // is read, even when `count` is 0.
    const auto element = column_type_from_duckdb(child_type.get()).element_type().dtype();
    // Each entry is a range of rows in the shared child vector, not the values themselves. Entries
    // {0, 2}, {2, 0} and {2, 3} give child rows 0 and 1, an empty list, and child rows 2 to 4.
    const auto* entries = static_cast<const duckdb_list_entry*>(duckdb_vector_get_data(vector));
    const auto* validity = duckdb_vector_get_validity(vector);
    icm::vector<nd::array> rows;
    rows.reserve(count);
    for (std::uint64_t i = first; i < first + count; ++i) {
        if (!row_is_valid(validity, i)) {
            // An empty row of the element dtype: a value without a dtype
            // could not be stored in the column.
            rows.push_back(nd::make_empty_array(element, icm::shape{0}));
            continue;
        }
        // The child rows go through the public function again, so null elements inside a list get
        // the same replacement values as null rows of a plain column.
        rows.push_back(array_from_duckdb(child, child_type.get(), entries[i].offset, entries[i].length));
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

} // namespace

morvenic_core::type column_type_from_duckdb(duckdb_logical_type type)
{
    const auto id = duckdb_get_type_id(type);
    if (id == DUCKDB_TYPE_LIST) {
        const owned_type child(duckdb_list_type_child_type(type));
        // The recursive call also checks the element type, so a list of an unmapped type throws an
        // error naming the element, such as "decimal", and not the list.
        const auto element = column_type_from_duckdb(child.get());
        return morvenic_core::type::make_generic(nd::type(element.element_type().dtype(), 1));
    }
    const auto d = scalar_dtype(id);
    if (d == nd::dtype::unknown) {
        unsupported(id);
    }
    // The empty shape makes each row a scalar, where the list branch above passes a dimension
    // count of one.
    return morvenic_core::type::make_generic(nd::type(d, icm::shape{}));
}

nd::array array_from_duckdb(duckdb_vector vector, duckdb_logical_type type, std::uint64_t first, std::uint64_t count)
{
    const auto id = duckdb_get_type_id(type);
    if (id == DUCKDB_TYPE_LIST) {
        return list_rows(vector, type, first, count);
    }
    const auto d = scalar_dtype(id);
    if (d == nd::dtype::unknown) {
        unsupported(id);
    }
    // Strings must leave before `fixed_rows`, which would copy DuckDB's string structs as raw
    // 8-byte values.
    if (d == nd::dtype::str) {
        return string_rows(vector, first, count);
    }
    return fixed_rows(vector, d, first, count);
}

} // namespace morvenic_api
