#pragma once

#include "nd/values/dtype.hpp"

namespace icm {
class json;
class const_simd_json;
} // namespace icm

namespace nd {

// A dtype read from JSON: null or an empty object logs the warning "null
// datatype" on the "morvenic" logger and gives dtype::unknown; a string is
// parsed with dtype_from_name and an unknown name throws nd::unknown_dtype
// ("Unknown dtype: " + name); any other value raises the JSON layer's type
// error.
dtype dtype_from_json(const icm::json& value);
dtype dtype_from_simd_json(const icm::const_simd_json& element);

} // namespace nd
