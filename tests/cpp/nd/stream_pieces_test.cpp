/*
 * Checks the byte layout of arrays from both sides: a payload writer that puts contents into a
 * buffer at a given offset and returns the end offset, and a header reader that parses fields
 * whose layout depends on version and dtype. Expected bytes are picked apart or assembled by hand,
 * so neither side is tested through the other.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/bounded_read.hpp"
#include "eval_test_support.hpp"
#include "nd/files/serialize.hpp"
#include "nd/files/serialized_header.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"

namespace {

using nd::testing::iota;

// Copies instead of casting the pointer, because offsets that follow a text of arbitrary length
// need not be aligned. The caller keeps offset + 8 within the buffer.
std::uint64_t u64_at(const nd::byte_vector& b, std::size_t offset)
{
    std::uint64_t v;
    std::memcpy(&v, b.data() + offset, 8);
    return v;
}

TEST(array_payload, numeric_arrays_write_their_bytes_at_the_offset)
{
    // Starting with 3 bytes and writing at 5 leaves a gap at 3 and 4; the 0xEE fill tells old
    // bytes from grown ones.
    nd::byte_vector buffer(3, 0xEE);
    const std::uint64_t end = nd::write_array_payload(iota<float>({4}), buffer, 5);
    EXPECT_EQ(end, 5u + 16u);
    ASSERT_EQ(buffer.size(), 21u);
    EXPECT_EQ(buffer[3], 0); // the gap grows zero-filled
    float values[4];
    std::memcpy(values, buffer.data() + 5, 16);
    EXPECT_EQ(std::vector<float>(values, values + 4), (std::vector<float>{0, 1, 2, 3}));
}

TEST(array_payload, dictionaries_are_written_as_counted_json_texts)
{
    icm::vector<nd::dict> dicts;
    for (int k = 0; k < 3; ++k) {
        nd::dict::byte_ordered_map m;
        // Inserted before "a" on purpose: the expected text has "a" first, so the order comes from
        // the keys and not from insertion.
        m.emplace("z", nd::array(static_cast<std::int64_t>(k)));
        m.emplace("a", nd::array(true));
        dicts.push_back(nd::dict(std::move(m)));
    }
    const nd::array objects = nd::impl::make_vector_array(std::move(dicts));
    nd::byte_vector buffer;
    const std::uint64_t end = nd::write_array_payload(objects, buffer, 0);
    EXPECT_EQ(u64_at(buffer, 0), 3u);
    // Skips the leading count; each record is then an 8-byte length and its text, without a
    // terminator.
    std::size_t at = 8;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::uint64_t length = u64_at(buffer, at);
        const std::string text(reinterpret_cast<const char*>(buffer.data() + at + 8), length);
        EXPECT_EQ(text, "{\"a\":true,\"z\":" + std::to_string(k) + "}");
        at += 8 + length;
    }
    EXPECT_EQ(end, at);
    // Holds because every k has one digit: each text is 16 bytes, giving 8 + 24 + 48 = 80.
    EXPECT_EQ(end, 8u + 3 * 8 + 3 * std::string("{\"a\":true,\"z\":0}").size());
}

TEST(array_payload, lazy_arrays_are_refused)
{
    nd::byte_vector buffer;
    EXPECT_THROW(nd::write_array_payload(nd::testing::opaque(iota<float>({2})), buffer, 0), nd::invalid_operation);
}

template <typename T>
void put(std::vector<std::uint8_t>& out, T value)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

TEST(array_header_fields, read_by_version_and_dtype)
{
    struct header_case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint32_t version;
        std::uint8_t dynamic;
        std::uint8_t dtype;
        std::uint8_t null_flag;
        std::uint8_t has_count;
        std::int64_t count;
        std::int64_t end;
    };
    std::vector<header_case> cases;
    {
        std::vector<std::uint8_t> b;
        put<std::uint32_t>(b, 2);
        put<std::uint8_t>(b, 1);
        put<std::uint8_t>(b, 9);
        b.push_back(0xAB); // the rest of the record, not a null flag
        cases.push_back({"version 2 float32", b, 2, 1, 9, 0, 0, 0, 6});
    }
    {
        std::vector<std::uint8_t> b;
        put<std::uint32_t>(b, 2);
        put<std::uint8_t>(b, 0);
        put<std::uint8_t>(b, 12);
        put<std::uint8_t>(b, 1);
        put<std::uint64_t>(b, 7);
        cases.push_back({"version 2 object with count", b, 2, 0, 12, 0, 1, 7, 15});
    }
    {
        // In version 3 the null flag comes before the count flag; in version 2 the byte at this
        // place is the count flag. A zero count flag means no count follows, so the cursor stops
        // at 4 + 1 + 1 + 1 + 1 = 8.
        std::vector<std::uint8_t> b;
        put<std::uint32_t>(b, 3);
        put<std::uint8_t>(b, 0);
        put<std::uint8_t>(b, 12);
        put<std::uint8_t>(b, 1);
        put<std::uint8_t>(b, 0);
        cases.push_back({"version 3 null object without count", b, 3, 0, 12, 1, 0, 0, 8});
    }
    // Cuts run up to the expected end, not the input's size, since the first case carries an extra
    // byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nd::array_header h;
        nd::read_array_header(h, c.bytes);
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.nested_flag, c.dynamic);
        EXPECT_EQ(h.dtype, c.dtype);
        EXPECT_EQ(h.null_flag, c.null_flag);
        EXPECT_EQ(h.columnar, c.has_count);
        EXPECT_EQ(h.count, c.count);
        EXPECT_EQ(h.cursor, c.end);
        // Every shorter input is refused with the bounded-read error.
        for (std::int64_t keep = 0; keep < c.end; ++keep) {
            SCOPED_TRACE(keep);
            nd::array_header cut;
            EXPECT_THROW(nd::read_array_header(cut, format::byte_span(c.bytes.data(), static_cast<std::size_t>(keep))),
                         format::truncated_buffer);
        }
    }
}

} // namespace
