#pragma once

#include <string>

#include "base/exception.hpp"

namespace py_core {

// Base of the errors raised by the Python binding layer.
class exception : public base::exception {
public:
    using base::exception::exception;
};

// A `Future` was asked for its result a second time, or awaited after
// `result()` (a future has exactly one consumer).
class future_callback_already_set : public exception {
public:
    future_callback_already_set();
};

} // namespace py_core
