#pragma once

#include <optional>
#include <string>

#include "http/request.hpp"
#include "icm/json_wrapper/json.hpp"

namespace http {

// The body of a response parsed as one JSON value of any kind (an object, an
// array, a bare number, string or literal), with the parser's default limits
// (at most 32 levels of nesting, strict JSON, valid UTF-8). An absent body
// throws `body_is_missing`; a present one that does not parse, the empty one
// included, throws `body_is_not_json`.
icm::json json_from_body(const std::optional<std::string>& body);

// The same for a response, whose body is always present.
icm::json parse_json_body(const response& r);

} // namespace http
