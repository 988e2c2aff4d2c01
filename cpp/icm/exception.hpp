#pragma once

#include "base/exception.hpp"

namespace icm {

// Error of the small containers and the JSON wrapper.
BASE_EXCEPTION_CLASS(exception, base::exception);

// A position outside a container or a JSON array.
BASE_EXCEPTION_CLASS(out_of_range, exception);

} // namespace icm
