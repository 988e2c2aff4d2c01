/*
 * Maps kind and category codes to names through two constant tables indexed by the enum value, and
 * maps kind names back by a linear search. The order of the entries is the mapping, so the tables
 * must follow the enums in type_kind.hpp.
 */
#include "morvenic_core/types/type_kind.hpp"

#include <array>

namespace morvenic_core {

namespace {

constexpr std::array<std::string_view, type_kind_count> kind_names = {
    "generic", "text",        "dict",  "embedding", "sequence", "image", "bbox", "bmask",  "smask",    "link",
    "polygon", "class_label", "point", "video",     "medical",  "audio", "mesh", "struct", "nullable", "serial",
};

// The empty entry at position 26 fills a code the enum does not define and keeps "serial" at 27;
// htype_name turns it into "unknown".
constexpr std::array<std::string_view, 28> htype_names = {
    "image3d",   "nifti",       "dicom", "image",       "video",          "audio",  "binary_mask", "segment_mask",
    "bbox",      "bbox.3d",     "point", "point_cloud", "keypoints_coco", "bbox3d", "polygon",     "intrinsics",
    "embedding", "class_label", "text",  "generic",     "mesh",           "tag",    "json",        "list",
    "medical",   "struct",      "",      "serial",
};

} // namespace

std::string_view kind_name(type_kind kind) noexcept
{
    const auto code = static_cast<std::size_t>(kind);
    return code < kind_names.size() ? kind_names[code] : std::string_view();
}

bool kind_from_name(std::string_view name, type_kind& kind) noexcept
{
    // Without a match the loop ends and `kind` keeps the value the caller gave it.
    for (std::size_t code = 0; code < kind_names.size(); ++code) {
        if (kind_names[code] == name) {
            kind = static_cast<type_kind>(code);
            return true;
        }
    }
    return false;
}

std::string_view htype_name(htype h) noexcept
{
    const auto code = static_cast<std::size_t>(h);
    if (code >= htype_names.size() || htype_names[code].empty()) {
        return "unknown";
    }
    return htype_names[code];
}

} // namespace morvenic_core
