#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "base/read_buffer.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/span_array.hpp"

// A shape handed to nd::adapt_buffer is the caller's: an encoded sample is
// carried with its decoded shape over fewer bytes. Walking such an array must
// stay inside its bytes, whatever the shape claims.
namespace {

base::read_buffer counting_bytes(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return base::read_buffer::adopt(std::move(bytes));
}

struct walked {
    std::vector<std::uint64_t> offsets;
    std::vector<std::size_t> lengths;
};

// Offsets and lengths of the rows an iterator hands out.
walked walk(const nd::array& a)
{
    walked w;
    const auto* base = a.data().data();
    for (auto it = a.begin(), end = a.end(); !(it == end); ++it) {
        const auto row = (*it).data();
        w.offsets.push_back(static_cast<std::uint64_t>(row.data() - base));
        w.lengths.push_back(row.size());
        if (w.offsets.size() > 1000) {
            break;
        }
    }
    return w;
}

struct bounds_case {
    std::string name;
    std::vector<std::int64_t> extents;
    std::size_t bytes;
    nd::dtype dtype;
    bool fits;
};

std::vector<bounds_case> bounds_cases()
{
    return {
        {"exact", {4, 5, 2}, 40, nd::dtype::bytes, true},
        {"payload_smaller_than_shape", {4, 5, 2}, 21, nd::dtype::bytes, false},
        {"buffer_larger_than_shape", {4, 5, 2}, 47, nd::dtype::bytes, true},
        {"one_dimension_smaller", {40}, 21, nd::dtype::bytes, false},
        {"one_dimension_larger", {3}, 7, nd::dtype::bytes, true},
        {"zero_first_extent", {0, 5}, 0, nd::dtype::bytes, true},
        {"zero_extent_over_bytes", {0, 5}, 9, nd::dtype::bytes, true},
        {"zero_inner_extent", {4, 0}, 3, nd::dtype::bytes, true},
        {"wide_dtype_smaller", {2, 3}, 11, nd::dtype::uint16, false},
        {"wide_dtype_exact", {2, 3}, 12, nd::dtype::uint16, true},
        {"overflowing_extents", {std::int64_t{1} << 40, std::int64_t{1} << 40}, 16, nd::dtype::uint8, false},
    };
}

class shaped_buffer_bounds : public testing::TestWithParam<bounds_case> {};

TEST_P(shaped_buffer_bounds, walks_stay_inside_the_bytes)
{
    const auto& c = GetParam();
    const icm::shape shape = icm::shape::from_extents(c.extents.data(), c.extents.size());
    const auto a = nd::adapt_buffer(counting_bytes(c.bytes), shape, c.dtype);
    ASSERT_EQ(a.data().size(), c.bytes);
    const auto rows = static_cast<std::uint64_t>(c.extents[0]);
    std::uint64_t row_bytes = nd::dtype_width(c.dtype);
    for (std::size_t k = 1; k < c.extents.size(); ++k) {
        row_bytes *= static_cast<std::uint64_t>(c.extents[k]);
    }
    if (!c.fits) {
        EXPECT_THROW((void)a.begin(), nd::shape_exceeds_data);
        EXPECT_THROW((void)a.end(), nd::shape_exceeds_data);
        EXPECT_THROW((void)a[0], nd::shape_exceeds_data);
        EXPECT_THROW((void)a.holder()->range(0, 1), nd::shape_exceeds_data);
        // The last row is the one that would leave the buffer.
        if (rows <= 1000) {
            EXPECT_THROW((void)a[rows - 1], nd::shape_exceeds_data);
        }
        return;
    }
    // Every row handed out lies inside the bytes, row by row.
    for (std::uint64_t i = 0; i < rows; ++i) {
        const auto row = a[i].data();
        EXPECT_EQ(static_cast<std::uint64_t>(row.data() - a.data().data()), i * row_bytes);
        EXPECT_EQ(row.size(), row_bytes);
        EXPECT_LE(i * row_bytes + row.size(), c.bytes);
    }
    if (rows > 0) {
        EXPECT_EQ(a.holder()->range(0, rows).data().size(), rows * row_bytes);
    }
    if (row_bytes == 0) {
        return;
    }
    // The iterator stops after the shape's last row, also when bytes follow
    // it that make no whole row.
    const auto w = walk(a);
    ASSERT_EQ(w.offsets.size(), rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        EXPECT_EQ(w.offsets[i], i * row_bytes);
        EXPECT_EQ(w.lengths[i], row_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, shaped_buffer_bounds, testing::ValuesIn(bounds_cases()),
                         [](const testing::TestParamInfo<bounds_case>& info) { return info.param.name; });

TEST(shaped_buffer_bounds, rows_of_a_fitting_view_over_a_short_payload_are_refused)
{
    // A view cut from a fitting array keeps fitting; a span view whose own
    // shape claims more than its bytes is refused as the buffer is.
    const auto a = nd::adapt_buffer(counting_bytes(40), icm::shape{4, 5, 2}, nd::dtype::bytes);
    const auto row = a[3];
    EXPECT_EQ(row[4].data().size(), 2u);
    EXPECT_EQ(row[4].data()[1], 39);

    const auto owner = std::make_shared<std::vector<std::uint8_t>>(21, std::uint8_t{7});
    const auto view =
        nd::impl::make_span_array({owner, {owner->data(), owner->size()}, icm::shape{4, 5, 2}, nd::dtype::bytes});
    EXPECT_THROW((void)view[3], nd::shape_exceeds_data);
    EXPECT_THROW((void)view.begin(), nd::shape_exceeds_data);
    EXPECT_THROW((void)view.holder()->range(2, 4), nd::shape_exceeds_data);
    // The bytes themselves stay readable as one value.
    EXPECT_EQ(view.data().size(), 21u);
}

TEST(shaped_buffer_bounds, error_names_both_sizes)
{
    const auto a = nd::adapt_buffer(counting_bytes(21), icm::shape{4, 5, 2}, nd::dtype::bytes);
    try {
        (void)a[0];
        FAIL() << "a shape of 40 bytes over 21 was walked";
    } catch (const base::exception& e) {
        EXPECT_STREQ(e.what(), "The array's shape needs 40 bytes of data but the array holds 21.");
    }
}

TEST(buffer_array, iteration_ends_before_a_partial_element)
{
    // 10 bytes of int32: two elements, and two bytes that belong to none.
    const auto a = nd::make_buffer_array(counting_bytes(10), nd::dtype::int32);
    const auto w = walk(a);
    EXPECT_EQ(w.offsets, (std::vector<std::uint64_t>{0, 4}));
}

} // namespace
