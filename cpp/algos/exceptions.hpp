/*
 * Declares the algos exception type and an invalid_operation error with formatted text.
 */
#pragma once

#include <string_view>

#include "base/exception.hpp"

namespace algos {

BASE_EXCEPTION_CLASS(exception, base::exception);
BASE_EXCEPTION_TEXT(invalid_operation, exception, "Invalid Operation: {}", std::string_view);

} // namespace algos
