#pragma once

#include <string_view>

#include "morvenic_core/types/records.hpp"

// The names of the bounding-box settings, as the JSON form and the type
// functions read them.
namespace morvenic_core {

// Lower-cases the text, then "ccwh", "ltwh", "ltrb" or "unknown"; any other
// text throws unknown_bbox_type with the lower-cased text.
bbox_format bbox_coordinate_format_from_name(std::string_view name);

// "pixel" or "fractional", compared as written; any other text throws
// unknown_bbox_type_pixel_format.
bbox_pixel_type bbox_pixel_format_from_name(std::string_view name);

} // namespace morvenic_core
