/*
 * Checks arrays that have a dtype and a shape but no stored elements: plain empty arrays, runs of
 * null values, and arrays whose samples have shapes of their own. A parameterized suite walks a
 * table of dtypes and follows each from header to row to element read, expecting zeros from
 * numeric dtypes and an error from the others. Separate tests cover dictionaries, bytes, iteration
 * and ranges. Sample shapes come either from a list or from a run-length table that run_table
 * builds, and the sample count follows from the table's last index.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/shape_array.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/empty_array.hpp"
#include "nd/kinds/null_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using mode = nd::array::storage_mode;

// Copies the first byte of the array object itself, not of its data. For an inline value that byte
// is the length, so callers must check the storage mode first.
std::uint8_t storage_byte0(const nd::array& a)
{
    std::uint8_t b = 0;
    // memcpy reads the object's bytes without a cast to an unrelated type.
    std::memcpy(&b, &a, 1);
    return b;
}

// Returns the text of whatever std::exception the call throws, or "no error", so that a call that
// wrongly succeeds shows up as a text mismatch.
template <typename F>
std::string error_text(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// The row that a one-dimensional empty array of the dtype hands out.
struct dtype_case {
    nd::dtype dtype;
    bool numeric;
    mode row_mode;
    std::uint8_t row_length_byte; // inline rows only
};

// For numeric dtypes the length byte is the width of one element, such as 16 for int128. str also
// has an inline row but of length 0, while object and bytes rows are held by holders, where the
// length column is not used.
const dtype_case every_dtype[] = {
    {nd::dtype::boolean, true, mode::inline_value, 1},  {nd::dtype::uint8, true, mode::inline_value, 1},
    {nd::dtype::uint16, true, mode::inline_value, 2},   {nd::dtype::uint32, true, mode::inline_value, 4},
    {nd::dtype::uint64, true, mode::inline_value, 8},   {nd::dtype::int8, true, mode::inline_value, 1},
    {nd::dtype::int16, true, mode::inline_value, 2},    {nd::dtype::int32, true, mode::inline_value, 4},
    {nd::dtype::int64, true, mode::inline_value, 8},    {nd::dtype::float32, true, mode::inline_value, 4},
    {nd::dtype::float64, true, mode::inline_value, 8},  {nd::dtype::str, false, mode::inline_value, 0},
    {nd::dtype::object, false, mode::inline_holder, 0}, {nd::dtype::bytes, false, mode::shared_holder, 0},
    {nd::dtype::bfloat16, true, mode::inline_value, 2}, {nd::dtype::float16, true, mode::inline_value, 2},
    {nd::dtype::int128, true, mode::inline_value, 16},
};

class empty_array_dtype_test : public ::testing::TestWithParam<dtype_case> {};

// The dtype's name becomes part of the test name, so it has to be unique in the table and made of
// characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(dtypes, empty_array_dtype_test, ::testing::ValuesIn(every_dtype),
                         [](const auto& info) { return std::string(nd::dtype_name(info.param.dtype)); });

TEST_P(empty_array_dtype_test, header_has_no_storage)
{
    const auto& c = GetParam();
    const auto a = nd::make_empty_array(c.dtype, icm::shape({7}));
    EXPECT_EQ(a.dtype(), c.dtype);
    EXPECT_EQ(a.ndim(), 1);
    EXPECT_EQ(a.flags(), 0);
    EXPECT_EQ(a.mode(), mode::shared_holder);
    EXPECT_EQ(a.shape(), icm::shape({7}));
    // The volume follows from the shape alone: 7 elements are reported although data() has nothing
    // to give.
    EXPECT_EQ(a.volume(), 7u);
    EXPECT_EQ(error_text([&] { (void)a.data(); }),
              "Invalid Operation: data() method is not implemented for this array.");
}

TEST_P(empty_array_dtype_test, rows_are_the_zero_value)
{
    const auto& c = GetParam();
    const auto a = nd::make_empty_array(c.dtype, icm::shape({7}));
    // 6 is the last row and 1000 lies far past the end; both give the same row, so subscripting
    // does not check the index.
    for (std::uint64_t i : {0u, 6u, 1000u}) {
        const auto row = a[i];
        EXPECT_EQ(row.mode(), c.row_mode);
        EXPECT_EQ(row.dtype(), c.dtype);
        EXPECT_EQ(row.ndim(), 0);
        EXPECT_TRUE(row.shape().empty());
        // The length byte and data() are looked at for inline values only, since rows in holders
        // have a different layout.
        if (c.row_mode == mode::inline_value) {
            EXPECT_EQ(row.flags(), nd::array::flag_contiguous);
            EXPECT_EQ(storage_byte0(row), c.row_length_byte);
            const auto bytes = row.data();
            EXPECT_EQ(bytes.size(), c.row_length_byte);
            // For str the length is 0 and this loop has nothing to check.
            for (auto b : bytes) {
                EXPECT_EQ(b, 0);
            }
        }
    }
}

TEST_P(empty_array_dtype_test, element_reads_are_zero_or_not_numeric)
{
    const auto& c = GetParam();
    // The shape must not affect element reads, even when it has no elements, as {2, 0}, or is a
    // scalar.
    for (const auto& shape : {icm::shape({7}), icm::shape({2, 3}), icm::shape({2, 0}), icm::shape()}) {
        const auto a = nd::make_empty_array(c.dtype, shape);
        if (c.numeric) {
            // The indices run far past each shape: reads return 0 without a bounds check.
            for (std::uint64_t i : {0u, 5u, 1u << 20}) {
                EXPECT_EQ(a.raw_u8(i), 0u);
                EXPECT_EQ(a.raw_u16(i), 0u);
                EXPECT_EQ(a.raw_u32(i), 0u);
                EXPECT_EQ(a.raw_u64(i), 0u);
            }
            EXPECT_EQ(a.value<double>(1), 0.0);
        } else {
            // The dtype decides before the index or the shape does, so even {2, 0} reports a
            // non-numeric dtype.
            const std::string expected = "Dtype " + std::string(nd::dtype_name(c.dtype)) + " is not numeric.";
            EXPECT_EQ(error_text([&] { (void)a.raw_u8(0); }), expected);
            EXPECT_THROW((void)a.raw_u16(1), nd::non_numeric_dtype);
            EXPECT_THROW((void)a.raw_u32(2), nd::non_numeric_dtype);
            EXPECT_THROW((void)a.raw_u64(3), nd::non_numeric_dtype);
        }
    }
}

TEST_P(empty_array_dtype_test, multidimensional_rows_drop_the_first_extent)
{
    const auto& c = GetParam();
    const auto a = nd::make_empty_array(c.dtype, icm::shape({4, 2, 3, 5}));
    EXPECT_EQ(a.ndim(), 4);
    const auto row = a[3];
    EXPECT_EQ(row.mode(), mode::shared_holder);
    EXPECT_EQ(row.flags(), 0);
    EXPECT_EQ(row.dtype(), c.dtype);
    EXPECT_EQ(row.shape(), icm::shape({2, 3, 5}));
    // Each subscript drops the leading extent: {2, 3, 5} becomes {3, 5}, then {5}, and one more
    // gives the same kind of scalar row as a one-dimensional array.
    EXPECT_EQ(row[1][2].shape(), icm::shape({5}));
    EXPECT_EQ(row[1][2][4].mode(), c.row_mode);
}

TEST(empty_array, float32_rows_and_elements)
{
    const auto a = nd::make_empty_array(nd::dtype::float32, icm::shape({2, 3}));
    EXPECT_EQ(a.ndim(), 2);
    EXPECT_EQ(a.flags(), 0);
    EXPECT_EQ(a.raw_u32(4), 0u);
    const auto row = a[1];
    EXPECT_EQ(row.shape(), icm::shape({3}));
    EXPECT_EQ(row.flags(), 0);
    const auto element = row[0];
    EXPECT_EQ(element.mode(), mode::inline_value);
    const float f = element.value<float>(0);
    EXPECT_EQ(f, 0.0f);
    // 0.0 and -0.0 compare equal, so the sign has to be checked separately.
    EXPECT_FALSE(std::signbit(f));
}

TEST(empty_array, iteration_and_range)
{
    const auto a = nd::make_empty_array(nd::dtype::int64, icm::shape({3, 2}));
    int rows = 0;
    for (auto it = a.begin(); !(it == a.end()); ++it) {
        EXPECT_EQ((*it).shape(), icm::shape({2}));
        ++rows;
    }
    EXPECT_EQ(rows, 3);
    // The end is exclusive: rows 1 and 2 of three remain, and the inner extent 2 is kept.
    const auto r = nd::range(a, 1, 3);
    EXPECT_EQ(r.shape(), icm::shape({2, 2}));
    EXPECT_EQ(r[1].shape(), icm::shape({2}));
    EXPECT_EQ(r.dtype(), nd::dtype::int64);
    EXPECT_EQ(r[1].value<std::int64_t>(1), 0);
    // Starting at the end is allowed and gives no rows, but the inner extent stays.
    EXPECT_EQ(nd::range(a, 3, 3).shape(), icm::shape({0, 2}));
    const auto texts = nd::range(nd::make_empty_array(nd::dtype::str, icm::shape({4})), 1, 2);
    EXPECT_EQ(texts.shape(), icm::shape({1}));
    EXPECT_EQ(texts.dtype(), nd::dtype::str);
}

TEST(empty_array, object_elements_are_empty_dictionaries)
{
    const auto a = nd::make_empty_array(nd::dtype::object, icm::shape({3}));
    const auto row = a[0];
    EXPECT_EQ(row.flags(), nd::array::flag_contiguous);
    // An empty dictionary is represented without a holder, and keys() still has to work on it.
    // Reading through the row, the array and the holder gives the same result.
    EXPECT_FALSE(row.value<nd::dict>(0).has_holder());
    EXPECT_TRUE(row.value<nd::dict>(0).keys().empty());
    EXPECT_FALSE(a.value<nd::dict>(2).has_holder());
    EXPECT_FALSE(a.holder()->dict_at(1).has_holder());
}

TEST(empty_array, dict_at_is_refused_by_other_dtypes)
{
    const auto a = nd::make_empty_array(nd::dtype::str, icm::shape({3}));
    // Called on the holder directly; a str array has no dictionary to give, not even an empty one.
    EXPECT_EQ(error_text([&] { (void)a.holder()->dict_at(0); }),
              "Invalid Operation: Can't convert array value to dict.");
}

TEST(empty_array, bytes_rows_are_dimensionless_empty_arrays)
{
    const auto a = nd::make_empty_array(nd::dtype::bytes, icm::shape({4}));
    const auto row = a[2];
    // The zero value of bytes is not stored inline: the row is itself an empty array with a scalar
    // shape in a shared holder, and so has no contiguous flag.
    EXPECT_EQ(row.mode(), mode::shared_holder);
    EXPECT_EQ(row.ndim(), 0);
    EXPECT_EQ(row.flags(), 0);
    EXPECT_EQ(row.dtype(), nd::dtype::bytes);
    EXPECT_TRUE(row.shape().empty());
}

TEST(empty_array, holder_of_a_scalar_shape_refuses_rows)
{
    const auto a = nd::make_empty_array(nd::dtype::uint8, icm::shape());
    // A scalar shape has no first extent to drop, so taking a row fails here although element
    // reads on such an array return 0.
    EXPECT_EQ(error_text([&] { (void)a.holder()->subscript(0); }), "Invalid Operation: Can't subscript scalar array.");
}

TEST(null_run_array, elements_are_null_values_of_the_dtype)
{
    for (const auto& c : every_dtype) {
        const auto a = nd::make_null_run_array(3, c.dtype);
        EXPECT_EQ(a.ndim(), 1);
        EXPECT_EQ(a.dtype(), c.dtype);
        EXPECT_EQ(a.flags(), nd::array::flag_dynamic_shape);
        EXPECT_EQ(a.mode(), mode::inline_holder);
        EXPECT_EQ(a.shape(), icm::shape({3}));
        // The shape counts 3 entries, but null values contribute no elements, so the volume is 0.
        EXPECT_EQ(a.volume(), 0u);
        // 99 is past the end of the run and still gives a null value of the dtype.
        for (std::uint64_t i : {0u, 2u, 99u}) {
            const auto element = a[i];
            EXPECT_EQ(element.ndim(), 0);
            EXPECT_EQ(element.dtype(), c.dtype);
            EXPECT_EQ(element.flags(), 0x22);
            EXPECT_EQ(element.mode(), mode::inline_holder);
            EXPECT_TRUE(element.is_null_value());
        }
        // This must be tested before the numeric branch, because int128 is numeric too and would
        // otherwise be expected to throw.
        if (c.dtype == nd::dtype::int128) {
            EXPECT_EQ(a.raw_u32(1), 0u); // int128 elements read as 0 without a read
        } else if (c.numeric) {
            EXPECT_EQ(error_text([&] { (void)a.raw_u32(1); }), "Invalid Operation: Null array");
        } else {
            EXPECT_THROW((void)a.raw_u8(1), nd::non_numeric_dtype);
        }
        // The count and the dtype live in the inline holder, so a copy has to carry both over.
        const nd::array copy = a;
        EXPECT_EQ(copy.shape(), icm::shape({3}));
        EXPECT_EQ(copy[0].dtype(), c.dtype);
    }
}

TEST(null_run_array, large_runs_keep_their_count_and_iterate)
{
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so the count would turn
    // negative if it passed through a signed int.
    const auto a = nd::make_null_run_array(4000000000u, nd::dtype::int32);
    EXPECT_EQ(a.shape(), icm::shape({4000000000}));
    const auto small = nd::make_null_run_array(2, nd::dtype::float64);
    int n = 0;
    for (auto it = small.begin(); !(it == small.end()); ++it, ++n) {
        EXPECT_TRUE((*it).is_null_value());
    }
    EXPECT_EQ(n, 2);
}

TEST(empty_multidimensional_array, samples_have_their_own_shapes)
{
    nd::shape_list shapes;
    shapes.push_back(icm::shape({2, 3}));
    shapes.push_back(icm::shape({4}));
    shapes.push_back(icm::shape({1, 1, 1, 1}));
    const auto a = nd::make_empty_multidimensional_array(nd::dtype::uint16, std::move(shapes));
    // The maker takes the list over, which leaves the caller's list empty.
    EXPECT_TRUE(shapes.empty());
    // One more than the two dimensions of the first sample; the other samples have one and four.
    EXPECT_EQ(a.ndim(), 3);
    EXPECT_EQ(a.dtype(), nd::dtype::uint16);
    EXPECT_EQ(a.flags(), nd::array::flag_dynamic_shape);
    EXPECT_EQ(a.mode(), mode::shared_holder);
    EXPECT_EQ(a.shape(), icm::shape({3}));
    EXPECT_EQ(a[0].shape(), icm::shape({2, 3}));
    EXPECT_EQ(a[1].shape(), icm::shape({4}));
    EXPECT_EQ(a[2].shape(), icm::shape({1, 1, 1, 1}));
    EXPECT_EQ(a[1].flags(), 0);
    // The sum of the sample volumes 2 * 3, 4 and 1, which makes 10 the last flat index read below.
    EXPECT_EQ(a.volume(), 6u + 4u + 1u);
    EXPECT_EQ(a.raw_u16(1), 0u);
    EXPECT_EQ(a.value<int>(10), 0);
    const nd::array copy = a;
    // A copy shares the holder, so the list of shapes is not duplicated.
    EXPECT_EQ(copy.holder(), a.holder());
}

TEST(empty_multidimensional_array, str_samples_are_not_numeric)
{
    nd::shape_list shapes;
    shapes.push_back(icm::shape({2}));
    const auto a = nd::make_empty_multidimensional_array(nd::dtype::str, std::move(shapes));
    EXPECT_THROW((void)a.raw_u8(0), nd::non_numeric_dtype);
    EXPECT_EQ(a[0][1].dtype(), nd::dtype::str);
}

TEST(empty_multidimensional_array, no_samples)
{
    const auto a = nd::make_empty_multidimensional_array(nd::dtype::float32, nd::shape_list{});
    // Without a first sample to take dimensions from, only the sample axis is left.
    EXPECT_EQ(a.ndim(), 1);
    EXPECT_EQ(a.shape(), icm::shape({0}));
    EXPECT_TRUE(a.empty());
}

// Builds a table whose rows are width words long: the extents of a shape, then the last sample
// index that has it. The table points into the words without copying them, so it is given the
// shared owner that keeps them alive.
std::shared_ptr<const icm::shape_array<unsigned int>> run_table(std::vector<unsigned int> words, std::size_t width)
{
    auto owner = std::make_shared<const std::vector<unsigned int>>(std::move(words));
    return std::make_shared<const icm::shape_array<unsigned int>>(owner, owner->data(), owner->size(), width);
}

TEST(empty_multidimensional_array, run_length_table_gives_sample_shapes)
{
    // Two runs: {2, 3} up to sample 4 and {6, 1} up to sample 9. The count is the last index plus
    // one, 10, and the width 3 gives two extents plus the sample axis.
    const auto a = nd::impl::make_empty_multidimensional_array(nd::dtype::int8, run_table({2, 3, 4, 6, 1, 9}, 3));
    EXPECT_EQ(a.shape(), icm::shape({10}));
    EXPECT_EQ(a.ndim(), 3);
    // The first and last sample of each run; 4 and 5 are the neighbours where a lookup that is off
    // by one would pick the wrong shape.
    const struct {
        std::uint64_t sample;
        icm::shape shape;
    } cases[] = {{0, {2, 3}}, {4, {2, 3}}, {5, {6, 1}}, {9, {6, 1}}};
    for (const auto& c : cases) {
        EXPECT_EQ(a[c.sample].shape(), c.shape) << c.sample;
        EXPECT_EQ(a[c.sample].dtype(), nd::dtype::int8);
    }
    EXPECT_EQ(a.raw_u8(7), 0u);
}

TEST(empty_multidimensional_array, run_length_table_of_single_sample_runs)
{
    // Runs of one sample each, shapes {i + 1}, last indices 0..99.
    std::vector<unsigned int> words;
    // Since no two samples share a run, a lookup that lands one run away shows at once: sample 41
    // must have shape {42}.
    for (unsigned int i = 0; i < 100; ++i) {
        words.push_back(i + 1);
        words.push_back(i);
    }
    const auto a = nd::impl::make_empty_multidimensional_array(nd::dtype::float64, run_table(words, 2));
    EXPECT_EQ(a.shape(), icm::shape({100}));
    EXPECT_EQ(a.ndim(), 2);
    for (std::int64_t i = 0; i < 100; ++i) {
        EXPECT_EQ(a[static_cast<std::uint64_t>(i)].shape(), icm::shape({i + 1}));
    }
}

TEST(empty_multidimensional_array, empty_run_length_table_has_no_samples)
{
    // There is no last row to read a count from, so the array has no samples and one dimension,
    // whatever the width would suggest.
    const auto a = nd::impl::make_empty_multidimensional_array(nd::dtype::int8, run_table({}, 3));
    EXPECT_EQ(a.shape(), icm::shape({0}));
    EXPECT_EQ(a.ndim(), 1);
}

TEST(empty_multidimensional_array, sample_counts_beyond_32_bits_are_refused)
{
    // A last index of 0xFFFFFFFF means 2^32 samples, a count that would wrap to 0 in 32 bits and
    // pass for an empty array.
    EXPECT_THROW((void)nd::impl::make_empty_multidimensional_array(nd::dtype::int8, run_table({1, 0xFFFFFFFFu}, 2)),
                 nd::invalid_operation);
}

} // namespace
