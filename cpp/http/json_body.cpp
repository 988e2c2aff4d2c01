#include "http/json_body.hpp"

#include <exception>

#include "http/exceptions.hpp"

namespace http {

icm::json parse_json_body(const response& r)
{
    try {
        return icm::json::parse(r.body);
    } catch (const std::exception&) {
        throw body_is_not_json();
    }
}

} // namespace http
