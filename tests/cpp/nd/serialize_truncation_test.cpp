/*
 * Serialises each sample array and reads it back from damaged bytes: first from each shorter
 * prefix, then with a few bytes overwritten at random. Each read also walks the resulting array,
 * so an error may come from deserialising or from a later element access. The last test checks the
 * bounds helpers directly, on a buffer of ten bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/bounded_read.hpp"
#include "base/read_buffer.hpp"
#include "nd/files/serialize.hpp"
#include "serialize_test_samples.hpp"
#include "support/named_errors.hpp"

namespace {

nd::byte_vector bytes_of(const nd::testing::serialize_sample& sample)
{
    nd::byte_vector bytes;
    nd::serialize_array(sample.array, bytes, sample.columnar);
    return bytes;
}

// Reading a prefix of the bytes (in an allocation of exactly that size) and
// every element of what it gives.
void read_prefix(const nd::byte_vector& bytes, std::size_t length)
{
    // In the full vector, a read past the cut would land on the remaining valid bytes and go
    // unnoticed. The copy ends where the prefix ends.
    const base::read_buffer prefix = base::read_buffer::copy_of(std::span<const std::uint8_t>(bytes.data(), length));
    nd::testing::touch_everything(nd::deserialize_array(prefix));
}

TEST(serialize_truncation, every_cut_of_every_body_form_is_refused)
{
    for (const auto& sample : nd::testing::serialize_samples()) {
        const nd::byte_vector bytes = bytes_of(sample);
        // The uncut bytes must read without error first, or the refusals below would say nothing
        // about the cut.
        ASSERT_NO_THROW(read_prefix(bytes, bytes.size())) << sample.name;
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            EXPECT_THROW(read_prefix(bytes, length), format::truncated_buffer)
                << sample.name << " cut at " << length << " of " << bytes.size();
        }
    }
}

TEST(serialize_truncation, corrupted_bytes_fail_cleanly)
{
    // The fixed seed gives the same sequence on each run, so the sample name and round in the
    // trace are enough to find a failing input again.
    std::mt19937 random(2024);
    for (const auto& sample : nd::testing::serialize_samples()) {
        const nd::byte_vector bytes = bytes_of(sample);
        for (int round = 0; round < 2000; ++round) {
            nd::byte_vector corrupted = bytes;
            // One to three writes. Two may hit the same position, and one may store the value
            // already there, so a round can leave the bytes readable.
            const int flips = 1 + static_cast<int>(random() % 3);
            for (int f = 0; f < flips; ++f) {
                corrupted[random() % corrupted.size()] = static_cast<std::uint8_t>(random());
            }
            SCOPED_TRACE(testing::Message() << sample.name << ", round " << round);
            (void)test_support::value_or_named_error<format::truncated_buffer, nd::exception>([&] {
                read_prefix(corrupted, corrupted.size());
                return 0;
            });
        }
    }
}

TEST(bounded_read, limits_and_messages)
{
    const std::uint8_t raw[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const format::byte_span buffer(raw, sizeof(raw));
    // 2 + 8 is exactly 10, and offset 10 with no bytes is the very end, so both are allowed.
    EXPECT_NO_THROW(format::require_bytes(buffer, 2, 8));
    EXPECT_NO_THROW(format::require_bytes(buffer, 10, 0));
    struct row {
        std::int64_t offset;
        std::uint64_t n;
    };
    // In turn: 3 + 8 = 11 passes the end, a negative offset, an offset beyond the end even for
    // zero bytes, and the largest unsigned count.
    for (const row r : {row{3, 8}, row{-1, 1}, row{11, 0}, row{0, ~std::uint64_t{0}}}) {
        EXPECT_THROW(format::require_bytes(buffer, r.offset, r.n), format::truncated_buffer);
    }
    try {
        format::require_bytes(buffer, 4, 8);
        FAIL();
    } catch (const format::truncated_buffer& e) {
        EXPECT_STREQ(e.what(), "serialized buffer of 10 bytes cannot supply 8 bytes at offset 4");
    }
    try {
        // 2 + 3 * 4 = 14 exceeds 10, while the two elements asked for further down end exactly at
        // 10.
        format::require_elements(buffer, 2, 3, 4);
        FAIL();
    } catch (const format::truncated_buffer& e) {
        EXPECT_STREQ(e.what(), "serialized buffer of 10 bytes cannot supply 3 elements of 4 bytes at offset 2");
    }
    try {
        format::require_elements(buffer, 2, -1, 4);
        FAIL();
    } catch (const format::truncated_buffer& e) {
        EXPECT_STREQ(e.what(), "serialized buffer of 10 bytes cannot supply -1 elements at offset 2");
    }
    EXPECT_NO_THROW(format::require_elements(buffer, 2, 2, 4));
    // Counts near 2^63 cannot overflow the check.
    EXPECT_THROW(format::require_elements(buffer, 0, (std::int64_t{1} << 62), 8), format::truncated_buffer);
    // Offsets 1 to 8 hold the bytes 2 to 9, and the lowest address gives the lowest byte. The
    // second member is the offset after the value, 1 + 8 = 9.
    EXPECT_EQ(format::read_u64(buffer, 1).first, 0x0908070605040302u);
    EXPECT_EQ(format::read_u64(buffer, 1).second, 9);
    EXPECT_THROW(format::read_u64(buffer, 3), format::truncated_buffer);
}

} // namespace
