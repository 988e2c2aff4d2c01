#include "http/json_body.hpp"

#include <exception>

#include "http/exceptions.hpp"

namespace http {

namespace {

icm::json parse_present_body(const std::string& body)
{
    try {
        return icm::json::parse(body);
    } catch (const std::exception&) {
        // The parser's own text names positions in a body the caller never
        // sees; the class says what went wrong.
        throw body_is_not_json();
    }
}

} // namespace

icm::json json_from_body(const std::optional<std::string>& body)
{
    if (!body.has_value()) {
        throw body_is_missing();
    }
    return parse_present_body(*body);
}

icm::json parse_json_body(const response& r)
{
    return parse_present_body(r.body);
}

} // namespace http
