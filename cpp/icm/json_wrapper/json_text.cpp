/*
 * Turns a JSON value into plain text by its kind, formatting scalars directly and leaving arrays
 * and objects to the serialiser.
 */
#include "icm/json_wrapper/json_text.hpp"

#include <fmt/format.h>

namespace icm {

std::string json_value_to_string(const json_cref& value)
{
    const auto& v = value.value();
    switch (v.kind()) {
    case boost::json::kind::null: return {};
    case boost::json::kind::bool_: return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64: return fmt::format("{}", v.get_int64());
    case boost::json::kind::uint64: return fmt::format("{}", v.get_uint64());
    // Fixed notation, never an exponent: 0.5 becomes 0.500000, and 1e-7 becomes 0.000000.
    case boost::json::kind::double_: return fmt::format("{:f}", v.get_double());
    case boost::json::kind::string: return std::string(value.get_string());
    case boost::json::kind::array:
    case boost::json::kind::object: return value.dump();
    }
    return {};
}

} // namespace icm
