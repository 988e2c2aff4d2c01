/*
 * Drives a writer that emits a header for a declared shape and dtype, then takes the rows in
 * pieces through append and checks in finish that they are complete. The stream is an in-memory
 * string, so the tests can read header fields at their offsets and see how many bytes were out
 * when an append was refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/files/array_stream_writer.hpp"

namespace {

using nd::dtype;
using nd::testing::iota;

// Gives the refusal text, or an empty string when the array was accepted, so an unexpected
// acceptance fails the comparison.
std::string refusal(nd::array_stream_writer& w, const nd::array& a)
{
    try {
        w.append(a);
    } catch (const nd::invalid_operation& e) {
        return e.what();
    }
    return "";
}

// Header bytes for the shape: 4 + 1 + 1 + 8 + 8 per extent + 1 + 8.
std::size_t header_size(std::size_t extents)
{
    // The fixed fields add up to 23 bytes; two extents make it 39.
    return 23 + 8 * extents;
}

TEST(array_stream_writer, writes_the_header_then_the_rows)
{
    std::ostringstream out;
    nd::array_stream_writer w(icm::shape{3, 2}, dtype::int32, 0, out);
    w.append(iota<std::int32_t>({2, 2}));
    // Starts at 4, where the first piece ended, so the payload must read 0 to 5 without a seam.
    w.append(iota<std::int32_t>({1, 2}, 4));
    w.finish();
    const std::string bytes = out.str();
    ASSERT_EQ(bytes.size(), header_size(2) + 6 * 4);
    std::uint32_t version;
    std::memcpy(&version, bytes.data(), 4);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(bytes[5], 8);
    std::int64_t count;
    // The element count fills the last 8 header bytes, at offset 31 for two extents. memcpy is
    // used because such an offset need not be aligned for an int64.
    std::memcpy(&count, bytes.data() + header_size(2) - 8, 8);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[header_size(2) - 9]), nd::to_code(dtype::int32));
    std::vector<std::int32_t> data(6);
    std::memcpy(data.data(), bytes.data() + header_size(2), 24);
    EXPECT_EQ(data, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(array_stream_writer, refuses_what_does_not_fit)
{
    const std::string more = "Invalid Operation: Trying to write more data, than the actual array requires.";
    {
        std::ostringstream out;
        nd::array_stream_writer w(icm::shape{3, 2}, dtype::int32, 0, out);
        EXPECT_EQ(refusal(w, iota<std::int32_t>({2, 3})),
                  "Invalid Operation: Shape mismatch of the sub array and main array during write.");
        // Just the header is present: a wrong shape is refused before any row bytes go out.
        EXPECT_EQ(out.str().size(), header_size(2));
        EXPECT_EQ(refusal(w, iota<float>({1, 2})),
                  "Invalid Operation: Can't write an array of dtype float32 into an array of dtype int32.");
        EXPECT_EQ(out.str().size(), header_size(2));
        // The row shape {2} matches, so this passes the shape check and fails on the amount of
        // data.
        EXPECT_EQ(refusal(w, iota<std::int32_t>({4, 2})), more);
        // The fourth row reached the stream before the refusal.
        EXPECT_EQ(out.str().size(), header_size(2) + 8 * 4);
    }
    {
        std::ostringstream out;
        nd::array_stream_writer w(icm::shape{3, 2}, dtype::int32, 0, out);
        w.append(iota<std::int32_t>({2, 2}));
        try {
            w.finish();
            ADD_FAILURE() << "no refusal";
        } catch (const nd::invalid_operation& e) {
            EXPECT_STREQ(e.what(),
                         "Invalid Operation: The data was not fully written. Expected - 6 bytes, written - 4 bytes.");
        }
    }
    {
        std::ostringstream out;
        // An empty shape stands for one element, so exactly one scalar fits.
        nd::array_stream_writer w(icm::shape(), dtype::int8, 0, out);
        w.append(nd::array(std::int8_t{5}));
        EXPECT_EQ(refusal(w, nd::array(std::int8_t{6})), more);
        w.finish();
        // The last byte is still 5, so the refused 6 never reached the stream.
        EXPECT_EQ(out.str().back(), 5);
    }
    {
        std::ostringstream out;
        nd::array_stream_writer w(icm::shape{3}, dtype::int8, 0, out);
        EXPECT_EQ(refusal(w, nd::array(std::int8_t{6})),
                  "Invalid Operation: Can't write scalar as sub-array of the multidimensional array.");
        // Appending zero rows is accepted and uses up none of the three places.
        w.append(iota<std::int8_t>({0}));
        w.append(iota<std::int8_t>({3}));
        w.finish();
    }
}

} // namespace
