#pragma once

// Errors of the vector indexes. Graph failures are hnsw_error; operations an
// index form does not support are invalid_operation.

#include <string_view>

#include "base/exception.hpp"

namespace vdb_v3 {

BASE_EXCEPTION_CLASS(exception, base::exception);
BASE_EXCEPTION_CLASS(hnsw_error, exception);
BASE_EXCEPTION_TEXT(invalid_operation, exception, "Invalid Operation: {}", std::string_view);

} // namespace vdb_v3
