#pragma once

#include "base/exception.hpp"

namespace base {

// The memory an operation needed could not be had: raised in Python as
// `MemoryError`, with the thrower's text. The next call may find the memory.
BASE_EXCEPTION_CLASS(out_of_memory, exception);

} // namespace base
