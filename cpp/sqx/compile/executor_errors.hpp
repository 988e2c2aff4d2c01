#pragma once

#include <string_view>

#include "sqx/compile/exception.hpp"

namespace sqx {

// No query source opens a FROM source. The message is the opener walk's
// summary of every refusal, or `no_source_text` for a statement without
// FROM run on no view.
BASE_EXCEPTION_CLASS(source_not_found, exception);
// A computed result column has no name and none can be derived from it.
BASE_EXCEPTION_CLASS(ambiguous_tensor_name, exception);

// The fixed texts the executor raises.
inline constexpr std::string_view no_source_text = "The query source is not found or not supported.";
inline constexpr std::string_view ambiguous_tensor_name_text =
    "Can't automatically detect output tensor name. Please use AS 'name' at the end of expression, to name the "
    "output tensor.";

} // namespace sqx
