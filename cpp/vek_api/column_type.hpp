#pragma once

#include "morvenic_core/types/type.hpp"
#include "vek/tensor_meta.hpp"

namespace vek_api {

// The column type of a former-format tensor, from its htype, dtype,
// compressions and shapes. The type constructors check the compressions and
// raise their own errors for ones their kind cannot hold.
morvenic_core::type column_type(const vek::tensor_meta& meta);

} // namespace vek_api
