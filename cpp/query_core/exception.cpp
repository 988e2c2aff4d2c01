/*
 * Passes the message of an engine error to the base class.
 */
#include "query_core/exception.hpp"

#include <utility>

namespace query_core {

exception::exception(std::string message) : base::exception(std::move(message)) {}

} // namespace query_core
