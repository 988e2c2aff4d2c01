#pragma once

#include <string>

#include "icm/json_wrapper/json.hpp"

namespace icm {

// The text of a JSON value wherever one must become plain text: "true" or
// "false"; the decimal digits of an integer; a double with six digits after
// the point ("%f"); a string's characters without quotes; an array or an
// object as compact JSON; null as the empty text.
std::string json_value_to_string(const json_cref& value);
inline std::string json_value_to_string(const json& value)
{
    return json_value_to_string(json_cref(value.value()));
}

} // namespace icm
