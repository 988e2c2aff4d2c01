/*
 * Builds polygon rows byte by byte and checks how they decode into one array per polygon. The rows
 * come from one builder whose coordinates simply count up, so a coordinate's value tells its
 * position in the row. The last test damages a good row in five ways and expects each to be
 * refused as corrupted data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/read_buffer.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "vek/errors.hpp"
#include "vek_api/polygon_values.hpp"

namespace {

// A stored polygon row: u16 count, u16 point counts, float32 coordinates
// numbered 0, 1, 2, … in stored order.
std::vector<std::uint8_t> polygon_row(const std::vector<std::uint16_t>& points, std::uint32_t coordinates)
{
    std::vector<std::uint8_t> out;
    // Low byte first: a count of 3 is stored as 03 00.
    const auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    put16(static_cast<std::uint16_t>(points.size()));
    for (const auto n : points) {
        put16(n);
    }
    float next = 0;
    for (const auto n : points) {
        for (std::uint32_t k = 0; k < n * coordinates; ++k) {
            const float v = next++;
            const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
            out.insert(out.end(), b, b + 4);
        }
    }
    return out;
}

base::read_buffer buffer(std::vector<std::uint8_t> bytes)
{
    return base::read_buffer::adopt(std::move(bytes));
}

TEST(polygon_values, polygons_view_their_points_in_stored_order)
{
    // Two polygons of 3 and 4 points with 2 coordinates: polygon 1 starts 30
    // bytes into the row, after the 6 header bytes and 24 bytes of polygon 0.
    const auto row = buffer(polygon_row({3, 4}, 2));
    const auto value = vek_api::decode_polygons(row, {2, 4, 2}, nd::to_code(nd::dtype::float32));
    ASSERT_EQ(value.size(), 2u);
    EXPECT_EQ(value[0].shape(), (icm::shape{3, 2}));
    EXPECT_EQ(value[1].shape(), (icm::shape{4, 2}));
    // Comparing addresses, not values, shows that the polygon looks into the row's own buffer
    // instead of a copy.
    EXPECT_EQ(value[1].data().data(), row.data() + 30);
    EXPECT_FLOAT_EQ(value[0].value<float>(5), 5.0f);
    EXPECT_FLOAT_EQ(value[1].value<float>(0), 6.0f);
    EXPECT_FLOAT_EQ(value[1].value<float>(7), 13.0f);
}

TEST(polygon_values, empty_rows_and_polygons_without_points)
{
    const auto empty = vek_api::decode_polygons(base::read_buffer(), {}, nd::to_code(nd::dtype::float32));
    EXPECT_EQ(empty.shape(), (icm::shape{0, 0, 2}));
    // Polygon 0 has no points but keeps its place and its coordinate extent, so its shape is {0,
    // 3} and polygon 1 still starts right after the header.
    const auto none =
        vek_api::decode_polygons(buffer(polygon_row({0, 2}, 3)), {2, 2, 3}, nd::to_code(nd::dtype::float32));
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0].shape(), (icm::shape{0, 3}));
    EXPECT_EQ(none[1].shape(), (icm::shape{2, 3}));
}

TEST(polygon_values, counts_past_the_stored_bytes_are_refused)
{
    const auto whole = polygon_row({3, 4}, 2);
    struct cut_case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // The undamaged row has 62 bytes. Bytes 0 and 1 are the polygon count, so 65535 polygons would
    // need 131070 bytes of point counts alone.
    std::vector<std::uint8_t> huge_count = whole;
    huge_count[0] = 0xff;
    huge_count[1] = 0xff;
    std::vector<std::uint8_t> huge_points = whole;
    // Bytes 4 and 5 are polygon 1's point count, and 65535 points of two floats would need 524280
    // bytes.
    huge_points[4] = 0xff;
    huge_points[5] = 0xff;
    const std::vector<cut_case> cases = {
        {"one byte", {3}},
        {"header cut", {whole.begin(), whole.begin() + 4}},
        {"last point cut", {whole.begin(), whole.end() - 1}},
        {"polygon count past the row", huge_count},
        {"point count past the row", huge_points},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(vek_api::decode_polygons(buffer(c.bytes), {2, 4, 2}, nd::to_code(nd::dtype::float32)),
                     vek::dataset_corrupted);
    }
}

} // namespace
