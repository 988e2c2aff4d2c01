#pragma once

#include "base/exception.hpp"

namespace vek_api {

// The adapter's own refusals (unsupported URLs, operations a former-format
// column does not offer). Conditions of the stored data raise the reader's
// `vek::exception` family instead.
BASE_EXCEPTION_CLASS(exception, base::exception);

} // namespace vek_api
