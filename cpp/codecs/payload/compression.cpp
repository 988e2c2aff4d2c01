/*
 * Maps compression identifiers to names and file extensions, and guesses the identifier of a
 * buffer from its leading bytes. The lookups share one table indexed by the identifier's byte and
 * check the range first. Detection runs a fixed sequence of signature tests in which the first
 * match wins, with length checks placed ahead of the tests that read further. Binary STL comes
 * last because it is recognised by its size alone.
 */
#include "codecs/payload/compression.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "icm/json_wrapper/json.hpp"

namespace codecs {

namespace {

struct compression_entry {
    std::string_view name;
    std::string_view extension;
};

// The position is the identifier's byte, so entries must follow the enum order. The length comes
// from last_known_compression; an entry left out at the end would silently have an empty name.
constexpr std::array<compression_entry, compression_byte(last_known_compression) + 1> compression_table = {{
    {"null", ""},    {"png", ".png"}, {"apng", ".apng"}, {"jpeg", ".jpg"},      {"tif", ".tiff"},
    {"jp2", ".jp2"}, {"bmp", ".bmp"}, {"nii", ".nii"},   {"nii.gz", ".nii.gz"}, {"dcm", ".dcm"},
    {"lz4", ""},     {"wav", ".wav"}, {"mp3", ".mp3"},   {"mp4", ".mp4"},       {"mkv", ".mkv"},
    {"avi", ".avi"}, {"stl", ".stl"}, {"ply", ".ply"},   {"zstd", ""},
}};

// Assembling the value byte by byte gives the same result on any host and at any alignment.
std::uint32_t load_le32(const std::uint8_t* p) noexcept
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// The length test runs first, so a short buffer yields false without being read.
bool starts_with(const std::uint8_t* data, std::size_t size, std::size_t offset, std::string_view bytes) noexcept
{
    return size >= offset + bytes.size() && std::memcmp(data + offset, bytes.data(), bytes.size()) == 0;
}

bool is_gzip(const std::uint8_t* data, std::size_t size) noexcept
{
    return size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
}

// The value was loaded as little-endian, so a header written in big-endian order matches only
// after swapping.
bool header_size_is(std::uint32_t h, std::uint32_t expected) noexcept
{
    return h == expected || byte_swap32(h) == expected;
}

// The caller must supply at least 84 bytes, because the triangle count occupies bytes 80 to 83.
// Two triangles require a size of exactly 184.
bool is_binary_stl(const std::uint8_t* data, std::size_t size) noexcept
{
    const std::uint32_t triangles = load_le32(data + 80);
    // The size test is made in 32-bit unsigned arithmetic.
    const std::uint32_t expected = 50u * triangles + 84u;
    return size == expected;
}

} // namespace

std::string compression_name(compression id)
{
    if (id > last_known_compression) {
        return "unknown";
    }
    return std::string(compression_table[compression_byte(id)].name);
}

std::string compression_extension(compression id)
{
    if (id > last_known_compression) {
        return {};
    }
    return std::string(compression_table[compression_byte(id)].extension);
}

icm::json compression_to_json(compression id)
{
    // The table does have a name for none, "null", so that case needs its own test to produce an
    // empty object.
    if (id == compression::none || id > last_known_compression) {
        return icm::json::object();
    }
    return icm::json(compression_table[compression_byte(id)].name);
}

bool is_nifti(const std::uint8_t* data, std::size_t size)
{
    // Too short for either header, so gzip is the only remaining way to match.
    if (size < 348) {
        return is_gzip(data, size);
    }
    const std::uint32_t h = load_le32(data);
    // This accepts more than parse_nifti_header does: "ni1" passes here, while the parser demands
    // "n+1" with a closing zero.
    if (header_size_is(h, 348) && (starts_with(data, size, 344, "ni1") || starts_with(data, size, 344, "n+1"))) {
        return true;
    }
    if (header_size_is(h, 540) && size >= 540 &&
        (starts_with(data, size, 4, "ni2") || starts_with(data, size, 4, "n+2"))) {
        return true;
    }
    return is_gzip(data, size);
}

compression detect_compression(const std::uint8_t* data, std::size_t size)
{
    using enum compression;
    // Four bytes are the minimum because tests below index data[0] to data[3] directly.
    if (size < 4) {
        return none;
    }
    if (size >= 132 && starts_with(data, size, 128, "DICM")) {
        return dcm;
    }
    // Any gzip stream ends here too and is reported as nii, not nii_gz.
    if (is_nifti(data, size)) {
        return nii;
    }
    if (data[0] == 0x78 && (data[1] == 0x01 || data[1] == 0x5E || data[1] == 0x9C || data[1] == 0xDA)) {
        return zlib;
    }
    constexpr std::string_view lz4_frame_magic = "\x04\x22\x4D\x18";
    if (starts_with(data, size, 0, lz4_frame_magic) || (size >= 8 && starts_with(data, size, 4, lz4_frame_magic))) {
        return lz4;
    }
    if (starts_with(data, size, 0, "\xFF\xD8\xFF")) {
        return jpeg;
    }
    if (starts_with(data, size, 0, "\x89PNG")) {
        return png;
    }
    if (starts_with(data, size, 0, "BM")) {
        return bmp;
    }
    // The explicit length keeps the trailing zero in the signature; a plain literal would stop
    // before it.
    if (starts_with(data, size, 0, std::string_view("II*\0", 4))) {
        return tiff;
    }
    if (starts_with(data, size, 0, "RIFF")) {
        return wav;
    }
    // The mask ignores one bit, so both 0xF3 and 0xFB are accepted as the second byte.
    if (data[0] == 0xFF && (data[1] & 0xF7) == 0xF3) {
        return mp3;
    }
    if (starts_with(data, size, 0, "\x1A\x45\xDF\xA3")) {
        return mkv;
    }
    if (starts_with(data, size, 0, "ID3") && data[3] >= 1 && data[3] <= 3) {
        return mp3;
    }
    if (size < 12) {
        return none;
    }
    if (starts_with(data, size, 0, "\xFF\x4F\xFF\x51")) {
        return jp2;
    }
    if (starts_with(data, size, 0, std::string_view("\0\0\0\x0CjP  \x0D\x0A\x87\x0A", 12))) {
        return jp2;
    }
    if (starts_with(data, size, 4, "ftyp")) {
        return mp4;
    }
    if (starts_with(data, size, 0, "ply")) {
        return ply;
    }
    if (starts_with(data, size, 0, "solid")) {
        return stl;
    }
    // Reading the triangle count needs 84 bytes, so shorter buffers must leave before the final
    // test.
    if (size < 84) {
        return none;
    }
    return is_binary_stl(data, size) ? stl : none;
}

} // namespace codecs
