#pragma once

#include <string>

#include "base/exception.hpp"

namespace py_core {

// Base of the errors raised by the Python binding layer.
BASE_EXCEPTION_CLASS(exception, base::exception);

// A `Future` was asked for its result a second time, or awaited after
// `result()` (a future has exactly one consumer).
BASE_EXCEPTION_TEXT(future_callback_already_set, exception, "Future callback already set");

} // namespace py_core
