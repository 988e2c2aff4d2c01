/*
 * Matches the text of a bounding-box setting against one accepted spelling after another and
 * returns the enum value of the match. Text that matches nothing ends in a throw, so callers get
 * no silent default.
 */
#include "morvenic_core/types/bbox_names.hpp"

#include <string>

#include "morvenic_core/types/exceptions.hpp"

namespace morvenic_core {

bbox_format bbox_coordinate_format_from_name(std::string_view name)
{
    std::string lowered(name);
    // Shifts just the ASCII letters A to Z, whatever the locale: "LtWH" becomes "ltwh", while
    // other bytes stay unchanged.
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (lowered == "ccwh") {
        return bbox_format::ccwh;
    }
    if (lowered == "ltwh") {
        return bbox_format::ltwh;
    }
    if (lowered == "ltrb") {
        return bbox_format::ltrb;
    }
    if (lowered == "unknown") {
        return bbox_format::unknown;
    }
    throw unknown_bbox_type(lowered);
}

bbox_pixel_type bbox_pixel_format_from_name(std::string_view name)
{
    if (name == "pixel") {
        return bbox_pixel_type::pixel;
    }
    if (name == "fractional") {
        return bbox_pixel_type::fractional;
    }
    throw unknown_bbox_type_pixel_format(name);
}

} // namespace morvenic_core
