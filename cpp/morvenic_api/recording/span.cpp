/*
 * Allocates the span under the fixed logger name "morvenic", moving `text` into it.
 */
#include "morvenic_api/recording/span.hpp"

namespace morvenic_api {

std::unique_ptr<base::logging_span_holder> make_span(std::string text)
{
    return std::make_unique<base::logging_span_holder>("morvenic", std::move(text));
}

} // namespace morvenic_api
