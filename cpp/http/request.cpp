/*
 * Maps each method to a string literal, so the view never dangles and its data is nul-terminated.
 */
#include "http/request.hpp"

namespace http {

std::string_view method_name(method m) noexcept
{
    switch (m) {
    case method::get: return "GET";
    case method::post: return "POST";
    case method::put: return "PUT";
    case method::del: return "DELETE";
    case method::head: return "HEAD";
    }
    return "GET";
}

} // namespace http
