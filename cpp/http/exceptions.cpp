/*
 * Builds the error of a request that got no response, copying the URL and the transport's reason
 * so that it outlives the views passed in.
 */
#include "http/exceptions.hpp"

#include <fmt/format.h>

namespace http {

namespace {

std::string fetch_message(std::string_view url, std::string_view transport_message)
{
    return fmt::format("Can't fetch resource - {} {}", url, transport_message);
}

} // namespace

// The fetch text goes into both the composed message and the "message" parameter.
request_failed::request_failed(std::string_view method, std::string_view url, std::string_view transport_message,
                               int transport_code)
    : exception(base::compose_message(
                    {"Method failed:", method, "resource:", url, "message:", fetch_message(url, transport_message)}),
                {{"resource", std::string(url)}, {"message", fetch_message(url, transport_message)}})
    , transport_code_(transport_code)
    , transport_message_(transport_message)
{
}

} // namespace http
