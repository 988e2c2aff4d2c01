#pragma once

#include <string_view>

#include "base/exception.hpp"

namespace heimdall_common {

// Root of the view adapters' errors; the message is kept unchanged. Nothing
// catches these by name: they reach Python as the generic runtime error.
BASE_EXCEPTION_CLASS(exception, base::exception);

// "Invalid operation - " followed by the reason.
BASE_EXCEPTION_TEXT(invalid_operation, exception, "Invalid operation - {}", std::string_view);

// Two same-named columns that cannot be joined into one.
BASE_EXCEPTION_CLASS(column_mismatch, exception);

// A column that one of two merged views lacks.
BASE_EXCEPTION_CLASS(datasets_mismatch_missing_column, exception);

// Two merged views with different numbers of columns.
BASE_EXCEPTION_CLASS(datasets_mismatch_uneven_columns, exception);

} // namespace heimdall_common
