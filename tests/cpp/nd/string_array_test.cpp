/*
 * Checks scalar strings and one-dimensional lists of strings held as arrays. A scalar keeps a
 * short text inside the array object and a longer one in a holder, and both must look alike from
 * outside except for the storage mode. A list is moved into its array, which then hands out each
 * string as a scalar array by subscript, iteration or range. Operations that make no sense for a
 * kind have to fail with an exact message or exception type.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "nd/kinds/range_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/exceptions.hpp"

namespace {

// The result points into the array's own bytes, so it may not outlive a. With a temporary such as
// a[i] it holds only until the end of the full expression.
std::string_view text_of(const nd::array& a)
{
    const auto bytes = a.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A call that does not throw yields "no error", which turns a missing exception into a plain text
// mismatch. Exceptions of other types pass through and fail the test.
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

struct text_case {
    std::string text;
    nd::array::storage_mode mode;
};

class make_string_array_test : public ::testing::TestWithParam<text_case> {};

// The lengths straddle the storage limit: 23 bytes is the longest text kept in the array object
// and 24 the first that needs a holder.
INSTANTIATE_TEST_SUITE_P(lengths, make_string_array_test,
                         ::testing::Values(text_case{"", nd::array::storage_mode::inline_value},
                                           text_case{"a", nd::array::storage_mode::inline_value},
                                           text_case{std::string(23, 'x'), nd::array::storage_mode::inline_value},
                                           text_case{std::string(24, 'y'), nd::array::storage_mode::inline_holder},
                                           text_case{std::string(1000, 'z'), nd::array::storage_mode::inline_holder}));

TEST_P(make_string_array_test, header_and_text)
{
    const auto& c = GetParam();
    const auto a = nd::make_string_array(c.text);
    EXPECT_EQ(a.mode(), c.mode);
    EXPECT_EQ(a.ndim(), 0);
    EXPECT_EQ(a.dtype(), nd::dtype::str);
    EXPECT_EQ(a.flags(), nd::array::flag_contiguous);
    EXPECT_TRUE(a.shape().empty());
    EXPECT_EQ(text_of(a), c.text);

    // Copies and moves keep the text.
    nd::array copy = a;
    // copy is moved from here, so only moved and a are read afterwards. An inline text lives in
    // the array object itself, so moved must carry its own bytes.
    nd::array moved = std::move(copy);
    EXPECT_EQ(text_of(moved), c.text);
    EXPECT_EQ(text_of(a), c.text);
    EXPECT_EQ(invalid_operation_text([&] { (void)a[0]; }), "Invalid Operation: Can't subscript scalar array.");
    EXPECT_EQ(invalid_operation_text([&] { (void)a.begin(); }), "Invalid Operation: Can't iterate over scalar array.");
}

TEST(string_array, inline_length_byte_is_the_text_length)
{
    const auto a = nd::make_string_array(std::string(23, 'q'));
    std::uint8_t first = 0;
    // Reads the first byte of the array object itself, which ties the test to the object's layout:
    // for an inline text that byte is the length.
    std::memcpy(&first, &a, 1);
    EXPECT_EQ(first, 23);
}

TEST(string_array, raw_reads_address_the_text_by_width)
{
    // With 4 + 26 = 30 bytes the text is past the inline limit, and long enough for the 8-byte
    // read at index 1, which covers bytes 8 to 15.
    std::string text = "abcd";
    text += std::string(26, '-');
    const auto a = nd::make_string_array(text);
    ASSERT_EQ(a.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(a.raw_u8(2), 'c');
    // The index counts units of the width read, so index 1 begins at byte 2, 4 or 8. Taking the
    // expected values from the text with memcpy gives them the host's byte order.
    std::uint16_t u16 = 0;
    std::memcpy(&u16, text.data() + 2, 2);
    EXPECT_EQ(a.raw_u16(1), u16);
    std::uint32_t u32 = 0;
    std::memcpy(&u32, text.data() + 4, 4);
    EXPECT_EQ(a.raw_u32(1), u32);
    std::uint64_t u64 = 0;
    std::memcpy(&u64, text.data() + 8, 8);
    EXPECT_EQ(a.raw_u64(1), u64);
}

TEST(string_array, holder_refuses_rows_and_ranges_when_reached_directly)
{
    const auto a = nd::make_string_array(std::string(40, 'r'));
    // holder() skips the checks the array makes first. That is why begin() reports a missing
    // method here, while a.begin() on a scalar says it can't iterate.
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->subscript(0); }),
              "Invalid Operation: Can't subscript scalar array.");
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->range(0, 1); }),
              "Invalid Operation: range() method is not implemented for this array.");
    EXPECT_EQ(invalid_operation_text([&] { (void)a.holder()->begin(); }),
              "Invalid Operation: begin() method is not implemented for this array.");
}

TEST(string_array, copies_share_the_long_text)
{
    const auto a = nd::make_string_array(std::string(50, 's'));
    const nd::array b = a;
    // Fifty bytes need a holder, and equal addresses show that the copy refers to the same text.
    // An inline text would sit at a different address in each array.
    EXPECT_EQ(a.data().data(), b.data().data());
}

nd::array three_strings()
{
    nd::string_list strings;
    strings.emplace_back("a");
    strings.emplace_back("bb");
    strings.emplace_back("ccc");
    return nd::make_string_vector_array(std::move(strings));
}

TEST(string_vector_array, header_shape_and_moved_list)
{
    nd::string_list strings{"a", "bb", "ccc"};
    const auto a = nd::make_string_vector_array(std::move(strings));
    // The caller's list has to be left empty, which shows that the strings were taken over and not
    // copied.
    EXPECT_TRUE(strings.empty());
    EXPECT_EQ(a.ndim(), 1);
    EXPECT_EQ(a.dtype(), nd::dtype::str);
    // Strings differ in length, so the array is dynamic and not contiguous, and its shape gives
    // just the number of strings.
    EXPECT_EQ(a.flags(), nd::array::flag_dynamic_shape);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(a.shape(), icm::shape({3}));
    EXPECT_EQ(a.size(), 3u);
}

TEST(string_vector_array, elements_are_shared_string_arrays_whatever_the_length)
{
    const auto a = three_strings();
    const char* expected[] = {"a", "bb", "ccc"};
    for (std::uint64_t i = 0; i < 3; ++i) {
        const auto element = a[i];
        // Even "a" comes back in a holder, although make_string_array would keep a text that short
        // inside the array object.
        EXPECT_EQ(element.mode(), nd::array::storage_mode::inline_holder) << i;
        EXPECT_EQ(element.ndim(), 0);
        EXPECT_EQ(element.dtype(), nd::dtype::str);
        EXPECT_EQ(element.flags(), nd::array::flag_contiguous);
        EXPECT_EQ(text_of(element), expected[i]);
    }
}

TEST(string_vector_array, iteration_walks_the_strings_in_order)
{
    const auto a = three_strings();
    std::string joined;
    // Only operator== and pre-increment are asked of the iterator. Each text is copied into joined
    // while the temporary array from *it still exists.
    for (auto it = a.begin(); !(it == a.end()); ++it) {
        joined += std::string(text_of(*it)) + ",";
    }
    EXPECT_EQ(joined, "a,bb,ccc,");
}

TEST(string_vector_array, range_views_rows)
{
    const auto a = three_strings();
    // The range is half-open: [1, 3) holds rows 1 and 2, and its row 0 is row 1 of the source.
    const auto r = nd::range(a, 1, 3);
    EXPECT_EQ(r.shape(), icm::shape({2}));
    EXPECT_EQ(text_of(r[0]), "bb");
    EXPECT_EQ(text_of(r[1]), "ccc");
}

TEST(string_vector_array, unsupported_and_non_numeric_operations_fail)
{
    const auto a = three_strings();
    // Two different refusals apply: data() is not implemented for a list, whereas the raw reads
    // are turned down because of the dtype.
    EXPECT_EQ(invalid_operation_text([&] { (void)a.data(); }),
              "Invalid Operation: data() method is not implemented for this array.");
    EXPECT_THROW((void)a.raw_u8(0), nd::non_numeric_dtype);
    EXPECT_THROW((void)a.raw_u16(1), nd::non_numeric_dtype);
    EXPECT_THROW((void)a.raw_u32(2), nd::non_numeric_dtype);
    EXPECT_THROW((void)a.raw_u64(0), nd::non_numeric_dtype);
    // This block only checks the message. If nothing were thrown it would pass silently, so the
    // EXPECT_THROW lines above are what require the exception.
    try {
        (void)a.raw_u8(0);
    } catch (const nd::non_numeric_dtype& e) {
        EXPECT_STREQ(e.what(), "Dtype str is not numeric.");
    }
}

TEST(string_vector_array, no_strings_gives_shape_zero)
{
    // An empty list is still one-dimensional with extent 0, not a scalar, so begin() and end()
    // must work and compare equal.
    const auto a = nd::make_string_vector_array(nd::string_list{});
    EXPECT_EQ(a.shape(), icm::shape({0}));
    EXPECT_TRUE(a.begin() == a.end());
}

} // namespace
