/*
 * Maps the stored metadata of one former-format tensor to the type its column shows. `column_type`
 * first gives linked tensors of four htypes a link type around the inner type; other tensors,
 * linked or not, go through a second switch on the htype, where a code without a case is typed by
 * its compression and shape. The helpers are pure functions, so no state passes between calls. The
 * bbox info is the one JSON input, and a malformed one leaves the coordinate format unset.
 */
#include "vek_api/column_type.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/records.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/type.hpp"

namespace vek_api {

namespace {

// The reader's htype codes that the mapping tells apart.
enum htype_code : std::uint8_t {
    // These numbers are compared with the htype found in the metadata, so an existing one cannot
    // be renumbered. A code that is not listed reaches the default case of `column_type`.
    nifti = 1,
    dicom = 2,
    image = 3,
    binary_mask = 6,
    segment_mask = 7,
    bbox = 8,
    point = 10,
    polygon = 14,
    class_label = 17,
    tag = 21,
    json = 22,
    list = 23,
};

bool medical_compression(std::uint8_t c) noexcept
{
    return c == morvenic_core::compression::nii || c == morvenic_core::compression::nii_gz ||
           c == morvenic_core::compression::dcm;
}

// Keeps the stored extents, where `free_array` keeps just their number; class labels are typed
// this way.
icm::shape shape_of(const std::vector<std::uint32_t>& extents)
{
    return icm::shape(std::span<const std::uint32_t>(extents));
}

// Every dimension of unknown extent.
nd::type free_array(nd::dtype d, std::size_t dimensions)
{
    return nd::type(nd::scalar_type(d), dimensions);
}

// The compression is tested before the shape, so a medical file stays medical whatever its
// max_shape says. An empty max_shape gives a type made from the scalar alone, without a dimension
// count.
morvenic_core::type default_type(const vek::tensor_meta& m, nd::dtype d)
{
    if (medical_compression(m.sample_compression)) {
        return morvenic_core::type::make_medical(m.sample_compression);
    }
    if (!m.max_shape.empty()) {
        return morvenic_core::type::make_generic(free_array(d, m.max_shape.size()));
    }
    return morvenic_core::type::make_generic(nd::type(nd::scalar_type(d)));
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        // The detour through unsigned char is required: std::tolower is undefined for negative
        // values, which a plain char may hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Both words must be known for either to be set.
std::optional<morvenic_core::bbox_coords> bbox_coords_of(const icm::const_simd_json& info)
{
    try {
        if (!info.is_object()) {
            return std::nullopt;
        }
        const auto coords = info.find("coords");
        if (!coords || !coords->is_object()) {
            return std::nullopt;
        }
        const auto type = coords->find("type");
        const auto mode = coords->find("mode");
        if (!type || !mode || !type->is_string() || !mode->is_string()) {
            return std::nullopt;
        }
        const auto t = lowered(type->get_string());
        const auto m = lowered(mode->get_string());
        // Type "Pixel" with mode "LTWH" gives {ltwh, pixel}; type "pixel" with an unknown mode
        // such as "abcd" leaves `format` empty, and the known half is dropped too.
        std::optional<morvenic_core::bbox_pixel_type> pixel;
        if (t == "pixel") {
            pixel = morvenic_core::bbox_pixel_type::pixel;
        } else if (t == "fractional") {
            pixel = morvenic_core::bbox_pixel_type::fractional;
        }
        std::optional<morvenic_core::bbox_format> format;
        if (m == "ccwh") {
            format = morvenic_core::bbox_format::ccwh;
        } else if (m == "ltwh") {
            format = morvenic_core::bbox_format::ltwh;
        } else if (m == "ltrb") {
            format = morvenic_core::bbox_format::ltrb;
        }
        if (!pixel || !format) {
            return std::nullopt;
        }
        return morvenic_core::bbox_coords{format, pixel};
    } catch (const std::exception&) {
        // An info of another shape than expected is no coordinate format.
        return std::nullopt;
    }
}

} // namespace

morvenic_core::type column_type(const vek::tensor_meta& m, const icm::const_simd_json& info)
{
    const auto d = static_cast<nd::dtype>(m.dtype);
    const auto element = free_array(d, m.max_shape.size());
    // A linked tensor of another htype, such as a bbox, leaves this switch by the default case and
    // is typed below as if it were not a link.
    if (m.is_link) {
        switch (m.htype) {
        case image:
            return morvenic_core::type::make_link(morvenic_core::type::make_image(element, m.sample_compression));
        case segment_mask:
            return morvenic_core::type::make_link(
                morvenic_core::type::make_segment_mask(element, m.sample_compression, m.chunk_compression));
        case nifti:
        case dicom: return morvenic_core::type::make_link(morvenic_core::type::make_medical(m.sample_compression));
        default: break;
        }
    }
    switch (m.htype) {
    case nifti:
    case dicom: return morvenic_core::type::make_medical(m.sample_compression);
    case image: return morvenic_core::type::make_image(element, m.sample_compression);
    case binary_mask: return morvenic_core::type::make_binary_mask(m.sample_compression, m.chunk_compression);
    case segment_mask:
        return morvenic_core::type::make_segment_mask(element, m.sample_compression, m.chunk_compression);
    case bbox: return morvenic_core::type::make_bounding_box(element, bbox_coords_of(info));
    case point:
        return morvenic_core::type(morvenic_core::point_type{d, static_cast<std::uint32_t>(m.max_shape.size())});
    case polygon: return morvenic_core::type::make_polygon();
    case class_label: return morvenic_core::type(morvenic_core::class_label_type{nd::type(d, shape_of(m.max_shape))});
    // The stored dtype and max_shape play no part here: a tag is a one-dimensional string array.
    case tag: return morvenic_core::type::make_generic(free_array(nd::dtype::str, 1));
    case json: return morvenic_core::type(morvenic_core::dict_type{});
    case list: return morvenic_core::type::make_generic(nd::type(nd::scalar_type(nd::dtype::int64)));
    default: return default_type(m, d);
    }
}

} // namespace vek_api
