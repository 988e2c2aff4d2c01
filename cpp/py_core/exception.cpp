/*
 * Fixes the error's text here, so throwing it takes no arguments.
 */
#include "py_core/exception.hpp"

namespace py_core {

future_callback_already_set::future_callback_already_set() : exception("Future callback already set") {}

} // namespace py_core
