#pragma once

#include "sqx/functions/functions_registries.hpp"

namespace sqx::impl {

// The built-in functions this component compiles itself: SHAPE(x) and
// SAMPLE_INFO(x), reads of the virtual columns the parsing context holds
// for them.
builtin_function_table::table make_builtin_functions();

} // namespace sqx::impl
