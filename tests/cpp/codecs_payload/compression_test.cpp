/*
 * Pins the numeric ids of the compression kinds, the texts attached to them, and the rules that
 * recognise a kind from leading bytes and total size. The detection inputs are built by small
 * helpers that place a signature in otherwise blank or zero bytes, often one byte either side of
 * the accepted size. Since ids are stored as bytes, the expected numbers are written out here and
 * not derived from the enumerators.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "codecs/payload/compression.hpp"
#include "icm/json_wrapper/json.hpp"

namespace {

using namespace codecs;

TEST(compression_ids, names_extensions_and_json)
{
    struct row {
        int id;
        const char* name;
        const char* extension;
        const char* json;
    };
    // Name, extension and enumerator need not agree: 4 is named tif but uses .tiff, and 18 is the
    // zlib enumerator with the name zstd. Both 0 and unknown ids give an empty JSON object instead
    // of a string. 19 is the first value past the known range and 255 the largest byte.
    const row rows[] = {
        {0, "null", "", "{}"},           {1, "png", ".png", "\"png\""},  {2, "apng", ".apng", "\"apng\""},
        {3, "jpeg", ".jpg", "\"jpeg\""}, {4, "tif", ".tiff", "\"tif\""}, {5, "jp2", ".jp2", "\"jp2\""},
        {6, "bmp", ".bmp", "\"bmp\""},   {7, "nii", ".nii", "\"nii\""},  {8, "nii.gz", ".nii.gz", "\"nii.gz\""},
        {9, "dcm", ".dcm", "\"dcm\""},   {10, "lz4", "", "\"lz4\""},     {11, "wav", ".wav", "\"wav\""},
        {12, "mp3", ".mp3", "\"mp3\""},  {13, "mp4", ".mp4", "\"mp4\""}, {14, "mkv", ".mkv", "\"mkv\""},
        {15, "avi", ".avi", "\"avi\""},  {16, "stl", ".stl", "\"stl\""}, {17, "ply", ".ply", "\"ply\""},
        {18, "zstd", "", "\"zstd\""},    {19, "unknown", "", "{}"},      {255, "unknown", "", "{}"},
    };
    for (const row& r : rows) {
        const auto id = static_cast<compression>(r.id);
        EXPECT_EQ(compression_name(id), r.name) << r.id;
        EXPECT_EQ(compression_extension(id), r.extension) << r.id;
        EXPECT_EQ(compression_to_json(id).dump(), r.json) << r.id;
    }
}

// The enumerators are stored as bytes: each must keep its value.
TEST(compression_ids, enumerators_keep_their_stored_bytes)
{
    using enum compression;
    const std::pair<compression, int> rows[] = {
        {none, 0}, {png, 1},  {apng, 2}, {jpeg, 3}, {tiff, 4}, {jp2, 5},  {bmp, 6},  {nii, 7},  {nii_gz, 8}, {dcm, 9},
        {lz4, 10}, {wav, 11}, {mp3, 12}, {mp4, 13}, {mkv, 14}, {avi, 15}, {stl, 16}, {ply, 17}, {zlib, 18},
    };
    for (const auto& [id, byte] : rows) {
        EXPECT_EQ(compression_byte(id), byte) << compression_name(id);
    }
    // Ties the upper limit to the last row above. A new kind has to take the next free value and
    // move this limit, leaving existing numbers untouched.
    EXPECT_EQ(last_known_compression, zlib);
}

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values, std::size_t size = 0)
{
    std::vector<std::uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    // Padding with blanks only lengthens: four signature bytes with size 12 gain eight blanks,
    // while the default size of 0 leaves the bytes as given.
    if (out.size() < size) {
        out.resize(size, 0x20);
    }
    return out;
}

// The text must fit, so offset plus its length may not exceed size; the copy does not grow the
// vector.
std::vector<std::uint8_t> text_at(std::size_t offset, const std::string& text, std::size_t size)
{
    std::vector<std::uint8_t> out(size, 0x20);
    std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    return out;
}

std::vector<std::uint8_t> binary_stl(std::uint32_t triangles, int extra)
{
    // A negative extra converts to a large unsigned value, and the sum wraps back to the intended
    // size: no triangles and -1 give 83 bytes. Only the low 16 bits of the count are stored below,
    // which limits triangles to 65535.
    std::vector<std::uint8_t> out(84 + 50 * std::size_t(triangles) + extra, 0);
    out[80] = static_cast<std::uint8_t>(triangles);
    out[81] = static_cast<std::uint8_t>(triangles >> 8);
    return out;
}

std::vector<std::uint8_t> nifti1(const char* magic)
{
    std::vector<std::uint8_t> out(352, 0);
    out[0] = 0x5C;
    out[1] = 0x01; // 348 little-endian
    // The magic sits in the last four bytes of the 348-byte header. Three characters are copied,
    // and the fourth byte stays zero as the terminator.
    std::copy(magic, magic + 3, out.begin() + 344);
    return out;
}

TEST(compression_ids, detection_by_signature)
{
    struct row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int expected;
    };
    // Several rows fix choices that are easy to change by accident. Any gzip data counts as 7, not
    // 8, and big-endian TIFF and ID3 version 4 are not recognised. DICM must start exactly at
    // offset 128, and a binary STL must match its count to the byte, so 84 bytes pass while 83 and
    // 85 do not. An LZ4 frame is also found behind a four-byte prefix.
    std::vector<row> rows = {
        {"three bytes", bytes_of({0x89, 0x50, 0x4E}), 0},
        {"dicom", text_at(128, "DICM", 132), 9},
        {"dicom too short", text_at(127, "DICM", 131), 0},
        {"nifti-1", nifti1("n+1"), 7},
        {"nifti-1 byte-swapped size",
         [] {
             // Rewrites the size field as 00 00 01 5C, which is 348 in big-endian order, so
             // headers of either byte order must be accepted.
             auto b = nifti1("ni1");
             b[0] = 0;
             b[1] = 0;
             b[2] = 0x01;
             b[3] = 0x5C;
             return b;
         }(),
         7},
        {"size 348 wrong magic", nifti1("xx1"), 0},
        {"gzip", bytes_of({0x1F, 0x8B, 8, 0}), 7},
        {"zlib", bytes_of({0x78, 0x9C, 0, 0}), 18},
        {"zlib best", bytes_of({0x78, 0xDA, 0, 0}), 18},
        {"lz4 frame", bytes_of({0x04, 0x22, 0x4D, 0x18}), 10},
        {"lz4 frame behind size", bytes_of({9, 0, 0, 0, 0x04, 0x22, 0x4D, 0x18}), 10},
        {"jpeg", bytes_of({0xFF, 0xD8, 0xFF, 0xE0}), 3},
        {"png", bytes_of({0x89, 0x50, 0x4E, 0x47}), 1},
        {"bmp", bytes_of({'B', 'M', 0, 0}), 6},
        {"little-endian tiff", bytes_of({0x49, 0x49, 0x2A, 0x00}), 4},
        {"big-endian tiff", bytes_of({0x4D, 0x4D, 0x00, 0x2A}), 0},
        {"riff", text_at(0, "RIFF", 16), 11},
        {"mp3 sync F3", bytes_of({0xFF, 0xF3, 0, 0}), 12},
        {"mp3 sync FB", bytes_of({0xFF, 0xFB, 0, 0}), 12},
        {"mkv", bytes_of({0x1A, 0x45, 0xDF, 0xA3}), 14},
        {"id3 v3", bytes_of({'I', 'D', '3', 3}), 12},
        {"id3 v4", bytes_of({'I', 'D', '3', 4}), 0},
        {"j2k codestream", bytes_of({0xFF, 0x4F, 0xFF, 0x51}, 12), 5},
        {"j2k codestream too short", bytes_of({0xFF, 0x4F, 0xFF, 0x51}, 11), 0},
        {"jp2 box", bytes_of({0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}), 5},
        {"mp4", text_at(4, "ftyp", 16), 13},
        {"ply", text_at(0, "ply", 16), 17},
        {"ascii stl", text_at(0, "solid", 16), 16},
        {"binary stl no triangles", binary_stl(0, 0), 16},
        {"binary stl one byte more", binary_stl(0, 1), 0},
        {"binary stl one byte less", binary_stl(0, -1), 0},
        {"binary stl two triangles", binary_stl(2, 0), 16},
    };
    for (const row& r : rows) {
        EXPECT_EQ(compression_byte(detect_compression(r.bytes.data(), r.bytes.size())), r.expected) << r.name;
    }
}

TEST(compression_ids, nifti_test_and_byte_swap)
{
    EXPECT_EQ(byte_swap32(0x11223344u), 0x44332211u);
    const auto gz = bytes_of({0x1F, 0x8B});
    EXPECT_TRUE(is_nifti(gz.data(), gz.size()));
    // The gzip mark needs both of its bytes, so the same buffer with a length of 1 must be
    // refused.
    EXPECT_FALSE(is_nifti(gz.data(), 1));
    std::vector<std::uint8_t> nifti2(544, 0);
    nifti2[0] = 0x1C;
    nifti2[1] = 0x02; // 540
    std::copy_n("n+2", 3, nifti2.begin() + 4);
    EXPECT_TRUE(is_nifti(nifti2.data(), nifti2.size()));
    // One byte less than the 540-byte header must fail even though the size field and magic are
    // intact.
    EXPECT_FALSE(is_nifti(nifti2.data(), 539));
}

} // namespace
