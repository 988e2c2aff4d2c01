#pragma once

#include "http/request.hpp"
#include "icm/json_wrapper/json.hpp"

namespace http {

// The response body parsed as one JSON value; an empty body or one that is
// not JSON throws `body_is_not_json`.
icm::json parse_json_body(const response& r);

} // namespace http
