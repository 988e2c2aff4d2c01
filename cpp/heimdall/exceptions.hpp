#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace heimdall {

// Root of the view interfaces' errors; the message is kept unchanged.
BASE_EXCEPTION_CLASS(exception, base::exception);

// "Column '{}' does not exist", with the column's name or, when the column
// is addressed by position, its index.
class column_does_not_exist : public exception {
public:
    explicit column_does_not_exist(std::string_view name);
    explicit column_does_not_exist(std::int64_t index);
};

// "Invalid operation - " followed by the reason: an operation that a view
// or column cannot perform.
BASE_EXCEPTION_TEXT(invalid_operation, exception, "Invalid operation - {}", std::string_view);

} // namespace heimdall
