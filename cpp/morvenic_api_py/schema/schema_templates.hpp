#pragma once

// Ready-made column layouts for two common kinds of dataset, as maps from
// column name to the column description that dataset creation accepts.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "morvenic_core/types/type.hpp"
#include "nd/values/type.hpp"

namespace morvenic_api_py {

// A column given as a plain array type, by a type name, or as a column type.
using column_spec = std::variant<nd::type, std::string, morvenic_core::type>;
// Ordered by the byte order of the names.
using schema_template = std::map<std::string, column_spec>;

namespace schemas {

// Text chunks with one embedding each.
schema_template text_embeddings(std::int32_t embedding_size, bool quantize);
// Images annotated in the manner of COCO, with optional object, keypoint
// and "stuff" groups.
schema_template coco_images(std::int32_t embedding_size, bool quantize, bool objects, bool keypoints, bool stuffs);

} // namespace schemas

} // namespace morvenic_api_py
