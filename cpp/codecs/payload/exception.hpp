#pragma once

#include "base/exception.hpp"

namespace codecs {

// Root of the codec errors; carries only its message.
BASE_EXCEPTION_CLASS(exception, base::exception);

} // namespace codecs
