#pragma once

// The query language's JSON equality is the one of the containers, so that
// queries, dictionary comparisons of arrays and `Dict` agree.
#include "icm/json_wrapper/json_equal.hpp"

namespace sqx::impl {

using icm::json_equal;

} // namespace sqx::impl
