/*
 * Shared helpers for the image codec tests: they make deterministic bytes, write integers and PNG
 * chunks, and run a decoder over damaged copies of a valid file. A test encodes a file, picks cut
 * lengths or offsets, and passes them with a decode callback to the truncation or mutation check.
 * Both checks report through non-fatal gtest failures, so one reported cut or offset does not stop
 * those after it.
 */
#include "image_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <zlib.h>

#include "codecs/exception.hpp"

namespace codecs_test {

bytes to_bytes(const codecs::byte_vector& v)
{
    return {v.begin(), v.end()};
}

bytes pattern(std::size_t count, std::uint32_t seed)
{
    bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The sum is cut to a byte. With seed 1, sample 0 is 31 and sample 13 is 91 + 31 + 5 =
        // 127.
        out[i] = static_cast<std::uint8_t>((i * 7 + seed * 31 + (i / 13) * 5) & 0xFF);
    }
    return out;
}

std::vector<std::size_t> cut_points(std::size_t size, std::size_t head)
{
    std::vector<std::size_t> cuts;
    for (std::size_t n = 0; n < size && n < head; ++n) {
        cuts.push_back(n);
    }
    // A size of 1000 gives steps of 25. Below 40 the division gives 0, and the minimum of 1 keeps
    // the loop advancing.
    const std::size_t step = std::max<std::size_t>(1, size / 40);
    for (std::size_t n = head; n < size; n += step) {
        cuts.push_back(n);
    }
    // The cut one byte short of the whole is added even if the loops already chose it, so it may
    // appear twice. The guard keeps size - 1 from wrapping for an empty file.
    if (size > 0) {
        cuts.push_back(size - 1);
    }
    return cuts;
}

void expect_truncations_fail(const bytes& data, const std::vector<std::size_t>& cuts,
                             const std::function<void(const std::uint8_t*, std::size_t)>& decode,
                             const std::string& name)
{
    for (std::size_t n : cuts) {
        // A copy of exactly n bytes, so that reading past it is caught.
        std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[n == 0 ? 1 : n]);
        // Each cut must be at most data.size(), since the copy does not check it.
        std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), piece.get());
        try {
            decode(piece.get(), n);
            ADD_FAILURE() << name << " cut at " << n << " of " << data.size() << " decoded";
        } catch (const codecs::exception& e) {
            EXPECT_STRNE(e.what(), "") << name << " cut at " << n;
        }
    }
}

void expect_mutations_are_safe(const bytes& data, const std::vector<std::size_t>& offsets,
                               const std::function<void(const std::uint8_t*, std::size_t)>& decode,
                               const std::string& name)
{
    for (std::size_t offset : offsets) {
        // No mask is zero, so the byte does change: 0x10 becomes 0xEF, 0x90 and 0x11.
        for (std::uint8_t flip : {std::uint8_t{0xFF}, std::uint8_t{0x80}, std::uint8_t{0x01}}) {
            // A fresh copy for each flip keeps the damage to one byte at a time.
            bytes mutated = data;
            mutated[offset] ^= flip;
            try {
                decode(mutated.data(), mutated.size());
            } catch (const codecs::exception& e) {
                EXPECT_STRNE(e.what(), "") << name << " mutated at " << offset;
            } catch (const std::exception& e) {
                ADD_FAILURE() << name << " mutated at " << offset << ": unexpected error " << e.what();
            }
        }
    }
}

void append(bytes& out, const bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

void put_be32(bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void put_le16(bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_le32(bytes& out, std::uint32_t value)
{
    for (int shift = 0; shift <= 24; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

bytes png_chunk(const std::string& type, const bytes& data)
{
    bytes out;
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC of a PNG chunk covers type and data but not the length, so these two are joined
    // first. The length field counts the data alone.
    bytes body(type.begin(), type.end());
    append(body, data);
    append(out, body);
    put_be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    return out;
}

} // namespace codecs_test
