#pragma once

#include <string>

#include "base/exception.hpp"

namespace query_core {

// The error class of the query engine.
BASE_EXCEPTION_CLASS(exception, base::exception);

} // namespace query_core
