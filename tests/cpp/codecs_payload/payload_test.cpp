/*
 * Tests the zlib and LZ4 payload codecs through round trips, damaged input and cross-checks
 * against the compression libraries themselves. Inputs come from a deterministic generator, so a
 * failing case repeats with the same bytes. Results are copied into plain vectors to be compared,
 * and failures must arrive as codecs::exception, in some cases with an exact message. A stored LZ4
 * block starts with its decoded size as four little-endian bytes, which several tests read, forge
 * or skip.
 */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <lz4.h>
#include <lz4frame.h>
#include <zlib.h>

#include "codecs/payload/exception.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"

namespace {

using namespace codecs;

// The state restarts at the same value on each call, so the result for a smaller n is a prefix of
// the result for a larger one. The block independence tests get inputs with long common starts
// from this.
std::vector<std::uint8_t> sample_bytes(std::size_t n)
{
    std::vector<std::uint8_t> out(n);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        // Half repetitive, half noisy, so both codecs have work to do.
        state = state * 1103515245u + 12345u;
        // An even position i holds i / 64, so a value fills 32 even positions in a row and wraps
        // to 0 at i = 16384. Odd positions take the top byte of the state, since the low bits of
        // such a generator repeat after a short period.
        out[i] = i % 2 == 0 ? static_cast<std::uint8_t>(i / 64) : static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

// Copies the bytes into a std::vector so that EXPECT_EQ can compare them with the inputs.
std::vector<std::uint8_t> as_vector(const byte_vector& v)
{
    return {v.begin(), v.end()};
}

// Passes only if the action throws codecs::exception. An empty message accepts any text; an
// exception of another type is not caught here and fails the test that called.
void expect_failure(const std::function<void()>& action, const std::string& message, const std::string& name)
{
    try {
        action();
        ADD_FAILURE() << name << ": no error";
    } catch (const codecs::exception& e) {
        if (!message.empty()) {
            EXPECT_EQ(std::string(e.what()), message) << name;
        }
    }
}

TEST(payload_codecs, round_trips)
{
    for (std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{5000}, std::size_t{200000}}) {
        const auto input = sample_bytes(n);
        const byte_vector z = zlib_compress(input.data(), n);
        // The compressed result must hold no spare capacity, so keeping it costs no more than its
        // bytes.
        EXPECT_EQ(z.size(), z.capacity());
        EXPECT_EQ(as_vector(zlib_decompress(z.data(), z.size(), static_cast<std::int32_t>(n))), input) << n;
        // A too small or unknown expected size still yields everything.
        EXPECT_EQ(as_vector(zlib_decompress(z.data(), z.size(), 1)), input) << n;
        EXPECT_EQ(as_vector(zlib_decompress(z.data(), z.size(), -1)), input) << n;

        const byte_vector l = lz4_compress(input.data(), n);
        // Reads the prefix byte by byte, independent of the machine's byte order: 200000 is
        // 0x030D40 and is stored as 40 0D 03 00.
        EXPECT_EQ(l[0] | (l[1] << 8) | (l[2] << 16) | (l[3] << 24), static_cast<int>(n));
        EXPECT_EQ(as_vector(lz4_decompress(l.data(), l.size(), -1)), input) << n;
    }
}

// The block after the 4-byte size, decoded by the library itself.
std::vector<std::uint8_t> decoded_by_library(const byte_vector& stored, std::size_t n)
{
    std::vector<std::uint8_t> out(n);
    const int decoded =
        LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4), reinterpret_cast<char*>(out.data()),
                            static_cast<int>(stored.size() - 4), static_cast<int>(n));
    // The library returns a negative number on a bad block and the decoded count otherwise.
    // Anything but n becomes an empty vector, which cannot equal the non-empty inputs compared
    // with it.
    return decoded == static_cast<int>(n) ? out : std::vector<std::uint8_t>{};
}

// One thread compresses a run of inputs, alike and different, small after
// large: every block stands alone, so none may refer to an earlier input.
void expect_independent_blocks(int seed)
{
    // The seed only lengthens the inputs. Their bytes agree position by position, so a compressor
    // that kept its history between calls would find long matches in an earlier input, and the
    // library could not decode such a block alone.
    std::vector<std::vector<std::uint8_t>> inputs;
    for (std::size_t n : {std::size_t{600}, std::size_t{70000}, std::size_t{600}, std::size_t{5000}, std::size_t{17}}) {
        inputs.push_back(sample_bytes(n + static_cast<std::size_t>(seed)));
    }
    // The same text again, and one that shares its start with the first.
    inputs.push_back(inputs.front());
    inputs.push_back(inputs.front());
    // Same length as the first input and different in the last byte only.
    inputs.back().back() ^= 0xFF;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round << " input " << i);
            const auto& input = inputs[i];
            const byte_vector stored = lz4_compress(input.data(), input.size());
            // Keeps the subtraction of the 4-byte prefix in decoded_by_library from going below
            // one. A failed assertion leaves this function only, not the calling test.
            ASSERT_GT(stored.size(), 4U);
            EXPECT_EQ(decoded_by_library(stored, input.size()), input);
        }
    }
}

TEST(payload_codecs, lz4_blocks_of_one_thread_stand_alone)
{
    expect_independent_blocks(0);
}

TEST(payload_codecs, lz4_blocks_of_several_threads_stand_alone)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                // The seeds of neighbouring threads overlap, 0 to 19 for thread 0 and 7 to 26 for
                // thread 1, so some sizes are compressed by more than one thread.
                expect_independent_blocks(t * 7 + i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(payload_codecs, empty_inputs)
{
    // Gives the calls a valid pointer to go with the length 0.
    const std::uint8_t nothing = 0;
    EXPECT_TRUE(zlib_compress(&nothing, 0).empty());
    EXPECT_TRUE(zlib_decompress(&nothing, 0, 10).empty());
    const byte_vector l = lz4_compress(&nothing, 0);
    // An empty input still gets its size prefix, here zero, with no block after it. zlib_compress
    // returns no bytes at all.
    EXPECT_EQ(as_vector(l), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_TRUE(lz4_decompress(l.data(), l.size(), 5).empty());
    // Expected size 0 returns nothing without looking at the bytes.
    const auto input = sample_bytes(100);
    const byte_vector z = zlib_compress(input.data(), input.size());
    EXPECT_TRUE(zlib_decompress(z.data(), z.size(), 0).empty());
    // The sample is passed uncompressed, so a decoder that read it could hardly return an empty
    // result without an error.
    EXPECT_TRUE(lz4_decompress(input.data(), input.size(), 0).empty());
}

TEST(payload_codecs, standard_lz4_frame_decodes)
{
    // lz4_decompress also takes the standard frame format, which carries a magic number instead of
    // the size prefix.
    for (std::size_t n : {std::size_t{10}, std::size_t{1024}, std::size_t{70000}}) {
        const auto input = sample_bytes(n);
        std::vector<std::uint8_t> frame(LZ4F_compressFrameBound(n, nullptr));
        const std::size_t written = LZ4F_compressFrame(frame.data(), frame.size(), input.data(), n, nullptr);
        ASSERT_FALSE(LZ4F_isError(written));
        frame.resize(written);
        EXPECT_EQ(as_vector(lz4_decompress(frame.data(), frame.size(), -1)), input) << n;
        // A frame cut anywhere, or corrupted in its header, fails instead of
        // returning what was decoded so far.
        for (std::size_t cut : {written - 1, written / 2, std::size_t{5}}) {
            // A cut at 5 leaves the four magic bytes and one byte of the descriptor, so the input
            // still looks like a frame.
            expect_failure([&] { lz4_decompress(frame.data(), cut, -1); }, "", "frame cut at " + std::to_string(cut));
        }
        auto bad = frame;
        // Byte 4 is the first one after the magic number: the input is still recognised as a
        // frame, but its descriptor is wrong.
        bad[4] ^= 0xFF;
        expect_failure([&] { lz4_decompress(bad.data(), bad.size(), -1); }, "", "frame descriptor mutated");
    }
}

TEST(payload_codecs, sized_lz4_prefix_is_checked)
{
    const auto input = sample_bytes(3000);
    const byte_vector good = lz4_compress(input.data(), input.size());
    struct row {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // Replaces the prefix and leaves the block as it was: 3001 is 0x0BB9 and is written as B9 0B
    // 00 00, while the block still decodes to 3000 bytes.
    auto with_size = [&](std::uint32_t size) {
        std::vector<std::uint8_t> b(good.begin(), good.end());
        b[0] = static_cast<std::uint8_t>(size);
        b[1] = static_cast<std::uint8_t>(size >> 8);
        b[2] = static_cast<std::uint8_t>(size >> 16);
        b[3] = static_cast<std::uint8_t>(size >> 24);
        return b;
    };
    std::vector<std::uint8_t> cut(good.begin(), good.end() - 10);
    std::vector<std::uint8_t> garbage(good.begin(), good.end());
    // Starts behind the prefix, so the declared size stays correct and only the block itself is
    // damaged.
    for (std::size_t i = 4; i < garbage.size(); i += 3) {
        garbage[i] = 0xFF;
    }
    // The block must decode to exactly the declared size, so one byte too many or too few is
    // refused. 0x80000000 is the lowest 32-bit value when read as signed, and the last row is
    // shorter than the prefix itself.
    const std::vector<row> rows = {
        {"prefix larger than the block", with_size(3001)},
        {"prefix smaller than the block", with_size(2999)},
        {"negative prefix", with_size(0x80000000u)},
        {"block cut short", cut},
        {"block corrupted", garbage},
        {"fewer than four bytes", {7, 0}},
    };
    for (const row& r : rows) {
        expect_failure([&] { lz4_decompress(r.bytes.data(), r.bytes.size(), -1); }, "", r.name);
    }
    // A prefix no block of this size could decode to is refused before any
    // allocation of that size.
    const std::vector<std::uint8_t> tiny = {0xFF, 0xFF, 0xFF, 0x7F, 0x10, 'a'};
    // FF FF FF 7F reads as 0x7FFFFFFF, which is 2147483647. The message counts the 2 bytes behind
    // the prefix, not all 6.
    expect_failure([&] { lz4_decompress(tiny.data(), tiny.size(), -1); },
                   "LZ4 block of 2 bytes cannot decode to its declared 2147483647 bytes",
                   "prefix beyond the expansion bound");
}

TEST(payload_codecs, zlib_failures)
{
    const auto input = sample_bytes(5000);
    const byte_vector z = zlib_compress(input.data(), input.size());
    // compressBound allows for the zlib wrapper; the extra 32 bytes make room for the larger gzip
    // header and trailer, so that one deflate call can finish.
    std::vector<std::uint8_t> gzip(compressBound(input.size()) + 32);
    z_stream s{};
    // Window bits of 31 are 15 plus 16, which makes deflate write a gzip wrapper instead of a zlib
    // one.
    ASSERT_EQ(deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    s.next_in = const_cast<Bytef*>(input.data());
    s.avail_in = static_cast<uInt>(input.size());
    s.next_out = gzip.data();
    s.avail_out = static_cast<uInt>(gzip.size());
    ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    gzip.resize(s.total_out);
    deflateEnd(&s);

    std::vector<std::uint8_t> flipped(z.begin(), z.end());
    flipped[flipped.size() / 2] ^= 0x55;
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> rows = {
        {"gzip stream", gzip},
        {"cut by one byte", std::vector<std::uint8_t>(z.begin(), z.end() - 1)},
        {"cut in half", std::vector<std::uint8_t>(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2))},
        {"flipped byte", flipped},
        {"not zlib", std::vector<std::uint8_t>(64, 0xAB)},
    };
    // The expected size is the true one in each row, so the bytes alone cause the failure. The
    // 0xAB row fails at the header, whose low four bits must be 8 for deflate and are 11 here.
    for (const auto& [name, bytes] : rows) {
        expect_failure([&] { zlib_decompress(bytes.data(), bytes.size(), 5000); }, "zlib inflate failed", name);
    }
}

} // namespace
