/*
 * Turns a row value into JSON, picking the conversion by dtype; the caller's rules matter only for
 * text, bytes and object rows.
 */
#include "query_core/json_of_row.hpp"

#include <cstdint>
#include <string_view>

#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace query_core {

icm::const_json json_of_row(const nd::array& row, const json_row_rules& rules)
{
    switch (row.dtype()) {
    case nd::dtype::boolean: return icm::const_json(row.value<bool>(0));
    // Unsigned kinds are read through uint64 and signed ones through int64, so
    // 18446744073709551615 does not turn into -1 and -5 keeps its sign.
    case nd::dtype::uint8:
    case nd::dtype::uint16:
    case nd::dtype::uint32:
    case nd::dtype::uint64: return icm::const_json(static_cast<unsigned long long>(row.value<std::uint64_t>(0)));
    case nd::dtype::int8:
    case nd::dtype::int16:
    case nd::dtype::int32:
    case nd::dtype::int64: return icm::const_json(static_cast<long long>(row.value<std::int64_t>(0)));
    case nd::dtype::int128:
        // A JSON number holds at most 64 bits: a value beyond them is written
        // as the nearest double rather than cut.
        return icm::const_json(row.value<double>(0));
    case nd::dtype::float16:
    case nd::dtype::bfloat16:
    case nd::dtype::float32:
    case nd::dtype::float64:
        // Every narrower float is exactly a double.
        return icm::const_json(row.value<double>(0));
    case nd::dtype::str: {
        if (rules.text == json_row_rules::text_row::refused) {
            throw nd::non_numeric_dtype("str");
        }
        // The length comes from the byte span, so a zero byte inside the text does not end it.
        const auto bytes = row.data();
        return icm::const_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case nd::dtype::object:
        // Decided before the dictionary is read; under the other rule a missing row goes on to
        // that read like any object row.
        if (rules.missing == json_row_rules::missing_object::json_null && (row.is_null() || row.is_null_value())) {
            return icm::const_json::parse("null");
        }
        return row.value<nd::dict>(0).data();
    case nd::dtype::bytes:
        if (rules.bytes == json_row_rules::bytes_row::json_null) {
            return icm::const_json::parse("null");
        }
        // Without an argument the value is an empty object, not null.
        return icm::const_json();
    default: throw nd::unknown_dtype();
    }
}

} // namespace query_core
