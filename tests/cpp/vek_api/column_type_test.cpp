/*
 * Checks how column_type maps a former tensor's meta, and optionally its info, to a column type.
 * Both tests run tables of metas built in memory, so no dataset or storage is involved. The first
 * looks at the kind chosen from htype, sample compression and link flag, and at the element shape
 * kept for generic columns. The second looks at the coordinates of bounding boxes, which come from
 * the info and stay unset when its contents are incomplete or malformed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/records.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/dtype.hpp"
#include "vek/tensor_meta.hpp"
#include "vek_api/column_type.hpp"

namespace {

using morvenic_core::type_kind;

vek::tensor_meta meta(std::uint8_t htype, nd::dtype d, std::vector<std::uint32_t> max_shape = {})
{
    vek::tensor_meta m;
    m.htype = htype;
    m.dtype = nd::to_code(d);
    m.max_shape = std::move(max_shape);
    // Copied from the member, since the parameter has just been moved from. Equal bounds describe
    // a column whose rows share one shape.
    m.min_shape = m.max_shape;
    return m;
}

TEST(column_type, kinds_follow_htype_compression_and_shape)
{
    constexpr std::uint8_t generic = 19, image = 3, video = 4, polygon = 14, json = 22, class_label = 17;
    struct kind_case {
        const char* name;
        vek::tensor_meta meta;
        type_kind kind;
    };
    auto medical = meta(generic, nd::dtype::uint8, {4, 4});
    // The htype is still generic; the compression alone makes this column medical.
    medical.sample_compression = morvenic_core::compression::nii_gz;
    auto linked_image = meta(image, nd::dtype::uint8, {4, 4, 3});
    // The link flag is set on the image and the video alike, but just the image is expected to
    // become a link; the video comes out as generic.
    linked_image.is_link = true;
    linked_image.sample_compression = morvenic_core::compression::jpeg;
    auto linked_video = meta(video, nd::dtype::uint8, {2, 4, 4, 3});
    linked_video.is_link = true;
    const std::vector<kind_case> cases = {
        {"generic with nii.gz is medical", medical, type_kind::medical},
        {"generic float32 [3, 4]", meta(generic, nd::dtype::float32, {3, 4}), type_kind::generic},
        {"generic without a shape", meta(generic, nd::dtype::float32), type_kind::generic},
        {"linked image", linked_image, type_kind::link},
        {"linked video follows the default rule", linked_video, type_kind::generic},
        {"polygon", meta(polygon, nd::dtype::float32, {2, 3, 2}), type_kind::polygon},
        {"json", meta(json, nd::dtype::object), type_kind::dict},
        {"class label", meta(class_label, nd::dtype::int32, {1}), type_kind::class_label},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vek_api::column_type(c.meta).kind(), c.kind);
    }
    const auto shaped = vek_api::column_type(meta(generic, nd::dtype::float32, {3, 4}));
    // Only the number of dimensions survives: [3, 4] becomes [-1, -1], even though the smallest
    // and largest shapes are equal.
    EXPECT_EQ(shaped.get_if<morvenic_core::generic_type>()->element_type.shape(), (icm::shape{-1, -1}));
    const auto scalar = vek_api::column_type(meta(generic, nd::dtype::float32));
    // Without a stored shape the element has the default shape, not one with unknown extents.
    EXPECT_EQ(scalar.get_if<morvenic_core::generic_type>()->element_type.shape(), icm::shape());
}

TEST(column_type, bbox_coordinates_come_from_the_tensor_info)
{
    constexpr std::uint8_t bbox = 8;
    // When `set` is false the last two fields are not compared, so the cases leave them as {}.
    struct coords_case {
        const char* name;
        const char* info;
        bool set;
        morvenic_core::bbox_pixel_type type;
        morvenic_core::bbox_format mode;
    };
    // The words are matched without regard to case. A missing or unusable mode discards a valid
    // type as well: "pixel" with "xywh" sets no coordinates at all, not half of them.
    const std::vector<coords_case> cases = {
        {"mixed case words", R"({"coords": {"type": "FracTional", "mode": "LTWH"}})", true,
         morvenic_core::bbox_pixel_type::fractional, morvenic_core::bbox_format::ltwh},
        {"pixel ltrb", R"({"coords": {"type": "pixel", "mode": "ltrb"}})", true, morvenic_core::bbox_pixel_type::pixel,
         morvenic_core::bbox_format::ltrb},
        {"no mode", R"({"coords": {"type": "pixel"}})", false, {}, {}},
        {"unknown mode", R"({"coords": {"type": "pixel", "mode": "xywh"}})", false, {}, {}},
        {"coords not an object", R"({"coords": [1, 2]})", false, {}, {}},
        {"mode not a string", R"({"coords": {"type": "pixel", "mode": 3}})", false, {}, {}},
        {"no info", "null", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = vek_api::column_type(meta(bbox, nd::dtype::float32, {4}), icm::parse_json(c.info));
        // Points into t, which must therefore outlive the checks on it.
        const auto* record = t.get_if<morvenic_core::bounding_box_type>();
        ASSERT_NE(record, nullptr);
        // An ASSERT, because the lines below dereference coords and must not run when it is
        // unexpectedly empty.
        ASSERT_EQ(record->coords.has_value(), c.set);
        if (c.set) {
            EXPECT_EQ(record->coords->type, c.type);
            EXPECT_EQ(record->coords->mode, c.mode);
        }
    }
}

} // namespace
