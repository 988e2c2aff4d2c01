#pragma once

#include "base/exception.hpp"

namespace azure_blob {

// The service's answer could not be read (a malformed listing, a missing
// header that every success carries).
BASE_EXCEPTION_TEXT(invalid_answer, base::exception, "[Azure] Unreadable answer: {}", std::string_view);

} // namespace azure_blob
