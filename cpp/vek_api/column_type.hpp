#pragma once

#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/types/type.hpp"
#include "vek/tensor_meta.hpp"

namespace vek_api {

// The column type of a former-format tensor, from its htype, dtype,
// compressions and shapes. The type constructors check the compressions and
// raise their own errors for ones their kind cannot hold.
// A bbox tensor's coordinate format comes from `info` (its
// "tensor_info.json"): "coords" {"type": pixel|fractional, "mode":
// ccwh|ltwh|ltrb}, in any case; anything else leaves the format unset.
morvenic_core::type column_type(const vek::tensor_meta& meta, const icm::const_simd_json& info = {});

} // namespace vek_api
