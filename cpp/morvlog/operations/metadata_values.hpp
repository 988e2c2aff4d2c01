#pragma once

#include <map>
#include <string>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "nd/values/array.hpp"

// The two record forms of a metadata dictionary (dataset and column
// metadata share them).
namespace morvenic::impl::metadata_values {

// Current form: each value is the base64 text of its serialised array.
icm::json to_base64_object(const std::map<std::string, nd::array>& data);
std::map<std::string, nd::array> from_base64_object(const icm::const_simd_json& object);

// Older form: each value is a plain JSON value; JSON lists are joined into
// one array of their rebuilt elements, an empty list is an empty object
// array.
icm::json to_plain_object(const std::map<std::string, nd::array>& data);
std::map<std::string, nd::array> from_plain_object(const icm::const_simd_json& object);

} // namespace morvenic::impl::metadata_values
