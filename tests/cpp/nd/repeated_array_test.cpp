/*
 * Exercises the array that make_dynamic_repeated_array builds from one value and a count, where
 * indexing a row hands back the value itself instead of a copy of its elements. The header takes
 * the value's dtype and adds a dimension, but the shape gives only the number of rows. Flat
 * element reads run through the repetitions in order and are bounds-checked, whereas row and raw
 * reads don't depend on the index. The remaining tests move iterators about, take a range, and pin
 * the messages of the holder calls that are refused.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "icm/index_mapping.hpp"

#include "icm/vector.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/repeated_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace {

// The six values differ, so a flat read reveals which element it landed on.
nd::array matrix_2x3()
{
    icm::vector<std::int32_t> values{1, 2, 3, 4, 5, 6};
    return nd::impl::make_vector_array_with_shape<std::int32_t>(std::move(values), icm::shape({2, 3}));
}

// Gives the message of an invalid_operation, or "no error" if the callable returns. Other
// exceptions pass through and fail the test.
template <typename F>
std::string invalid_operation_text(F&& f)
{
    try {
        f();
    } catch (const nd::invalid_operation& e) {
        return e.what();
    }
    return "no error";
}

TEST(dynamic_repeated_array, header_follows_the_value)
{
    // The expected ndim is one more than the value's, even with a count of 0. The exception is
    // 255, which stays 255, where adding 1 in eight bits would wrap to 0.
    const struct {
        std::string name;
        nd::array value;
        std::size_t count;
        std::uint8_t ndim;
    } cases[] = {
        {"scalar", nd::array(2.5), 5, 1},
        {"matrix", matrix_2x3(), 4, 3},
        {"no rows", matrix_2x3(), 0, 3},
        {"text", nd::make_string_array("abc"), 3, 1},
        {"unknown rank", nd::impl::make_none_array(255, nd::dtype::object), 2, 255},
    };
    for (const auto& c : cases) {
        const auto a = nd::impl::make_dynamic_repeated_array(c.value, c.count);
        EXPECT_EQ(a.ndim(), c.ndim) << c.name;
        EXPECT_EQ(a.dtype(), c.value.dtype()) << c.name;
        EXPECT_EQ(a.flags(), nd::array::flag_dynamic_shape) << c.name;
        EXPECT_EQ(a.mode(), nd::array::storage_mode::shared_holder) << c.name;
        // Only the outer dimension is listed: four 2x3 matrices have ndim 3 but shape {4}.
        EXPECT_EQ(a.shape(), icm::shape({static_cast<std::int64_t>(c.count)})) << c.name;
        EXPECT_EQ(a.begin() == a.end(), c.count == 0) << c.name;
        EXPECT_EQ(a.end() - a.begin(), static_cast<std::int64_t>(c.count)) << c.name;
    }
}

TEST(dynamic_repeated_array, every_row_is_the_value)
{
    const auto value = matrix_2x3();
    const auto a = nd::impl::make_dynamic_repeated_array(value, 4);
    // Row 1000 lies far past the four rows and still yields the value, since indexing doesn't
    // check the count here.
    for (std::uint64_t i : {0u, 3u, 1000u}) {
        const auto row = a[i];
        EXPECT_EQ(row.shape(), icm::shape({2, 3}));
        EXPECT_EQ(row.data().data(), value.data().data()) << "rows share the value's state";
    }
    // Four rows of six elements. Flat index 6 is row 1, element 0, and 23 = 3 * 6 + 5 is the last
    // element of row 3; 24 is refused, unlike a row index past the end.
    EXPECT_EQ(a.volume(), 24u);
    EXPECT_EQ(a.value<int>(0), 1);
    EXPECT_EQ(a.value<int>(5), 6);
    EXPECT_EQ(a.value<int>(6), 1);
    EXPECT_EQ(a.value<int>(23), 6);
    EXPECT_THROW((void)a.value<int>(24), nd::index_out_of_bounds);
}

TEST(dynamic_repeated_array, raw_reads_convert_element_zero_of_the_value)
{
    // Converting to an unsigned integer drops the fraction, so 7.9 reads as 7 at each width and
    // not as 8.
    const auto a = nd::impl::make_dynamic_repeated_array(nd::array(7.9f), 3);
    for (std::uint64_t k : {0u, 1u, 2u, 500u}) {
        EXPECT_EQ(a.raw_u8(k), 7u);
        EXPECT_EQ(a.raw_u16(k), 7u);
        EXPECT_EQ(a.raw_u32(k), 7u);
        EXPECT_EQ(a.raw_u64(k), 7u);
    }
    const auto text = nd::impl::make_dynamic_repeated_array(nd::make_string_array("x"), 2);
    EXPECT_THROW((void)text.raw_u8(0), nd::non_numeric_dtype);
}

TEST(dynamic_repeated_array, iterator_moves_both_ways)
{
    const auto a = nd::impl::make_dynamic_repeated_array(nd::array(std::int16_t{9}), 5);
    auto it = a.begin();
    EXPECT_EQ(it.kind(), nd::iterator::kind_type::heap_holder);
    int rows = 0;
    for (; !(it == a.end()); ++it, ++rows) {
        EXPECT_EQ((*it).value<int>(0), 9);
    }
    EXPECT_EQ(rows, 5);
    // From position 5, going back 2 gives 3 and the decrement gives 2, so adding 3 lands on the
    // end again.
    it -= 2;
    EXPECT_EQ(a.end() - it, 2);
    --it;
    EXPECT_EQ(it - a.begin(), 2);
    it += 3;
    EXPECT_TRUE(it == a.end());
    // Reads at the end position on purpose: the row doesn't depend on where the iterator stands.
    EXPECT_EQ((*it).value<int>(0), 9);
}

TEST(dynamic_repeated_array, range_and_unsupported_operations)
{
    const auto a = nd::impl::make_dynamic_repeated_array(matrix_2x3(), 6);
    // The bounds are half-open, so 2 to 5 covers three rows and r[2] is the last. The free
    // function succeeds even though the holder's own range(), called below, refuses.
    const auto r = nd::range(a, 2, 5);
    EXPECT_EQ(r.shape(), icm::shape({3}));
    EXPECT_EQ(r[2].shape(), icm::shape({2, 3}));
    EXPECT_EQ(invalid_operation_text([&] { (void)a.data(); }),
              "Invalid Operation: data() method is not implemented for this array.");
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->range(0, 1); }),
              "Invalid Operation: range() method is not implemented for this array.");
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->dict_at(0); }),
              "Invalid Operation: Can't convert array value to dict.");
    // The V is literal text in the message, which is why the long and int overloads must report
    // the same string.
    const std::string stride_text =
        "Invalid Operation: stride(icm::index_mapping_t<V>&&) method is not implemented for this array.";
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->stride(icm::index_mapping_t<long>()); }), stride_text);
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->stride(icm::index_mapping_t<int>()); }), stride_text);
}

TEST(dynamic_repeated_array, iterators_stay_valid_across_array_copies)
{
    auto it = nd::iterator();
    nd::array keep;
    {
        const auto a = nd::impl::make_dynamic_repeated_array(nd::array(3.0), 2);
        keep = a;
        // Taken from the copy that outlives the block. The original is destroyed at the closing
        // brace, so the read below works only if the copy keeps the state alive.
        it = keep.begin();
    }
    EXPECT_EQ((*it).value<double>(0), 3.0);
}

} // namespace
