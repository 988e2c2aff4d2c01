#pragma once

#include <cstdint>
#include <string_view>

namespace morvenic_core {

// The kind of a column type; the code is the position of the kind's record in
// morvenic_core::type.
enum class type_kind : std::uint8_t {
    generic = 0,
    text = 1,
    dict = 2,
    embedding = 3,
    sequence = 4,
    image = 5,
    bbox = 6,
    bmask = 7,
    smask = 8,
    link = 9,
    polygon = 10,
    class_label = 11,
    point = 12,
    video = 13,
    medical = 14,
    audio = 15,
    mesh = 16,
    struct_ = 17,
    nullable = 18,
    serial = 19,
};

inline constexpr std::uint8_t type_kind_count = 20;

// The kind's name in the text and JSON forms ("generic", ..., "serial");
// empty for codes outside 0..19.
std::string_view kind_name(type_kind kind) noexcept;

// The kind of an exact (case-sensitive) kind name, or false when none matches.
bool kind_from_name(std::string_view name, type_kind& kind) noexcept;

// The category code of a column type, used by the query language and the
// column views.
enum class htype : std::uint8_t {
    image3d = 0,
    nifti = 1,
    dicom = 2,
    image = 3,
    video = 4,
    audio = 5,
    binary_mask = 6,
    segment_mask = 7,
    bbox = 8,
    bbox_3d = 9,
    point = 10,
    point_cloud = 11,
    keypoints_coco = 12,
    bbox3d = 13,
    polygon = 14,
    intrinsics = 15,
    embedding = 16,
    class_label = 17,
    text = 18,
    generic = 19,
    mesh = 20,
    tag = 21,
    json = 22,
    list = 23,
    medical = 24,
    struct_ = 25,
    serial = 27,
};

// The category's name ("image3d", ..., "bbox.3d", ..., "serial"); "unknown"
// for any other code.
std::string_view htype_name(htype h) noexcept;

} // namespace morvenic_core
