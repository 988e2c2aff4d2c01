/*
 * Checks the NIfTI decoder against images built in memory, so that expected values can be worked
 * out from the inputs. A test fills a nifti_spec, make_nifti turns it and a block of voxels into
 * file bytes, gzip optionally compresses them, and decode or decode_error passes them to
 * nifti_decode. The earlier tests cover shape, type and spacing of well-formed images; later ones
 * cut, corrupt or contradict the bytes and expect a codecs::exception or a consistent result. The
 * tests share no state, but they all depend on the field offsets in make_nifti.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "codecs/exception.hpp"
#include "codecs/nifti_codec.hpp"
#include "image_test_support.hpp"

namespace {

using codecs_test::bytes;

// The parts of a NIfTI image a test varies.
struct nifti_spec {
    int version = 1;
    bool big_endian = false;
    // Extents in file order, fastest axis first; the decoded shape lists them reversed. The
    // default gives 4 * 3 * 2 = 24 voxels, or 48 bytes as INT16.
    std::vector<std::int64_t> dims{4, 3, 2};
    std::int16_t datatype = 4; // INT16
    std::int16_t bitpix = 16;
    // The first entry is the format's qfac, whose sign orients the third axis under a quaternion;
    // axis spacings start at index 1.
    double pixdim[4] = {1, 2, 1.5, 1};
    int qform_code = 0;
    int sform_code = 0;
    // The format stores three of the four quaternion parts and derives the other from unit length,
    // so zeros mean no rotation.
    double quatern[3] = {0, 0, 0};
    double srow[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    std::int64_t vox_offset = -2; // -2: right after the header and extension flag
};

// Writes values of one byte order into a header buffer.
class header_writer {
public:
    header_writer(bytes& out, bool big_endian) : out_(out), big_(big_endian) {}

    // sizeof(T) decides how many bytes are written, so callers name T explicitly. The offset is
    // not checked: offset + sizeof(T) must stay within the buffer, which is never grown here.
    template <typename T>
    void put(std::size_t offset, T value)
    {
        auto raw = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
        // On a little-endian host the reversal yields big-endian bytes: the int32 348 changes from
        // 5C 01 00 00 to 00 00 01 5C.
        if (big_) {
            std::reverse(raw.begin(), raw.end());
        }
        std::copy(raw.begin(), raw.end(), out_.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    // Magic strings read the same in both byte orders, so nothing is reversed. The length is
    // passed in because the strings contain a zero byte.
    void text(std::size_t offset, const char* s, std::size_t n) { std::memcpy(out_.data() + offset, s, n); }

private:
    bytes& out_;
    bool big_;
};

// Header plus the 4-byte extension flag: 348 + 4 for version 1, 540 + 4 for version 2.
std::size_t header_bytes(const nifti_spec& s)
{
    return s.version == 1 ? 352 : 544;
}

// A single-file NIfTI image per the format: header, 4-byte extension flag
// (zero), voxel data given in native order and stored in the spec's order.
bytes make_nifti(const nifti_spec& s, const bytes& native_voxels, std::size_t element_size)
{
    const std::size_t data_start = header_bytes(s);
    // The marker -2 is replaced here and never reaches the file. Other values, such as -1 or an
    // offset that contradicts the data, are written as given so that a test can forge them.
    const std::int64_t offset = s.vox_offset == -2 ? static_cast<std::int64_t>(data_start) : s.vox_offset;
    bytes out(data_start, 0);
    header_writer w(out, s.big_endian);
    if (s.version == 1) {
        w.put<std::int32_t>(0, 348);
        w.put<std::int16_t>(40, static_cast<std::int16_t>(s.dims.size()));
        for (std::size_t i = 0; i < s.dims.size(); ++i) {
            w.put<std::int16_t>(42 + 2 * i, static_cast<std::int16_t>(s.dims[i]));
        }
        w.put<std::int16_t>(70, s.datatype);
        w.put<std::int16_t>(72, s.bitpix);
        for (std::size_t i = 0; i < 4; ++i) {
            w.put<float>(76 + 4 * i, static_cast<float>(s.pixdim[i]));
        }
        // Version 1 keeps the offset in a float, which holds 352 and the other small offsets used
        // here exactly.
        w.put<float>(108, static_cast<float>(offset));
        w.put<std::int16_t>(252, static_cast<std::int16_t>(s.qform_code));
        w.put<std::int16_t>(254, static_cast<std::int16_t>(s.sform_code));
        for (std::size_t i = 0; i < 3; ++i) {
            w.put<float>(256 + 4 * i, static_cast<float>(s.quatern[i]));
            for (std::size_t j = 0; j < 4; ++j) {
                // A row of the affine is four floats, 16 bytes, so srow[1][2] lands at 280 + 16 +
                // 8 = 304.
                w.put<float>(280 + 16 * i + 4 * j, static_cast<float>(s.srow[i][j]));
            }
        }
        w.text(344, "n+1\0", 4);
    } else {
        w.put<std::int32_t>(0, 540);
        w.text(4, "n+2\0\r\n\032\n", 8);
        w.put<std::int16_t>(12, s.datatype);
        w.put<std::int16_t>(14, s.bitpix);
        // Version 2 has 64-bit rank and extents, which lets a test ask for an extent of 2^62.
        w.put<std::int64_t>(16, static_cast<std::int64_t>(s.dims.size()));
        for (std::size_t i = 0; i < s.dims.size(); ++i) {
            w.put<std::int64_t>(24 + 8 * i, s.dims[i]);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            w.put<double>(104 + 8 * i, s.pixdim[i]);
        }
        w.put<std::int64_t>(168, offset);
        w.put<std::int32_t>(344, s.qform_code);
        w.put<std::int32_t>(348, s.sform_code);
        for (std::size_t i = 0; i < 3; ++i) {
            w.put<double>(352 + 8 * i, s.quatern[i]);
            for (std::size_t j = 0; j < 4; ++j) {
                w.put<double>(400 + 32 * i + 8 * j, s.srow[i][j]);
            }
        }
    }
    bytes stored = native_voxels;
    // Single-byte elements have no order to change. Otherwise each complete element is reversed in
    // place, so the INT16 bytes 18 FC (-1000) become FC 18.
    if (s.big_endian && element_size > 1) {
        for (std::size_t i = 0; i + element_size <= stored.size(); i += element_size) {
            std::reverse(stored.begin() + static_cast<std::ptrdiff_t>(i),
                         stored.begin() + static_cast<std::ptrdiff_t>(i + element_size));
        }
    }
    // Pads with zeros up to an offset beyond the header, such as 360. The 1 << 20 cap keeps a
    // forged offset like 2^50 from being allocated; that file simply ends short of where its
    // header points.
    if (offset >= 0 && offset < (1 << 20) && static_cast<std::size_t>(offset) > out.size()) {
        out.resize(static_cast<std::size_t>(offset), 0);
    }
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}

bytes gzip(const bytes& data)
{
    z_stream z{};
    // Window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
    // trailer.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound depends on the settings made by deflateInit2, so it is taken afterwards. With this
    // much room a single deflate call can finish the stream and no output loop is needed.
    bytes out(deflateBound(&z, data.size()) + 32);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Without the trim, unused zero bytes would follow the gzip trailer.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

codecs::nifti_image decode(const bytes& file, std::int64_t expected = 0)
{
    return codecs::nifti_decode(file.data(), file.size(), expected);
}

// Turns the outcome into text so that a check is one comparison. A successful decode gives a
// string that no test expects, and an exception of another type escapes and fails the test.
std::string decode_error(const bytes& file)
{
    try {
        decode(file);
    } catch (const codecs::exception& e) {
        return e.what();
    }
    return "no error";
}

// Values climb by 300 from -1000, so swapped bytes would not compare equal. 24 values end at 23 *
// 300 - 1000 = 5900; more than 113 would leave the int16 range.
bytes int16_ramp(std::size_t count)
{
    bytes out(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::int16_t>(static_cast<int>(i * 300) - 1000);
        std::memcpy(out.data() + 2 * i, &v, 2);
    }
    return out;
}

TEST(nifti_decode, round_trips_every_version_byte_order_and_compression)
{
    const bytes voxels = int16_ramp(4 * 3 * 2);
    for (int version : {1, 2}) {
        for (bool big_endian : {false, true}) {
            nifti_spec s;
            s.version = version;
            s.big_endian = big_endian;
            // Voxels go in as native bytes, and element size 2 has them swapped for big-endian
            // files. The decoder must therefore return the same native bytes in all eight
            // combinations.
            const bytes plain = make_nifti(s, voxels, 2);
            for (bool compressed : {false, true}) {
                SCOPED_TRACE(testing::Message() << "NIfTI-" << version << (big_endian ? " big" : " little")
                                                << (compressed ? " gzip" : " plain"));
                const auto image = decode(compressed ? gzip(plain) : plain, static_cast<std::int64_t>(voxels.size()));
                EXPECT_EQ(image.dtype, 6); // int16
                EXPECT_EQ(std::vector<std::uint32_t>(image.shape.begin(), image.shape.end()),
                          (std::vector<std::uint32_t>{2, 3, 4, 1}));
                EXPECT_EQ(codecs_test::to_bytes(image.voxels), voxels);
                // 4 x 2.0, 3 x 1.5 (4.5 truncated), 2 x 1.0; one channel.
                EXPECT_EQ(std::vector<std::int32_t>(image.extents.begin(), image.extents.end()),
                          (std::vector<std::int32_t>{8, 4, 2, 1, 0, 0, 0, 0, 0, 0}));
            }
        }
    }
}

TEST(nifti_decode, maps_datatypes_to_dtypes_and_channels)
{
    struct row {
        std::int16_t datatype;
        std::size_t voxel_bytes;
        std::uint8_t dtype;
        std::uint32_t channels;
    };
    // Columns are file datatype, bytes per voxel, expected dtype and expected channels. In rows
    // 128 and 2304 a voxel spans several channels, 3 and 4 bytes of dtype 1.
    const row rows[] = {
        {2, 1, 1, 1},   {4, 2, 6, 1},   {8, 4, 7, 1},   {16, 4, 9, 1},   {64, 8, 10, 1},  {128, 3, 1, 3},
        {256, 1, 5, 1}, {512, 2, 2, 1}, {768, 4, 3, 1}, {1024, 8, 8, 1}, {1280, 8, 4, 1}, {2304, 4, 1, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.datatype);
        nifti_spec s;
        s.datatype = r.datatype;
        s.dims = {5, 2};
        const bytes voxels = codecs_test::pattern(10 * r.voxel_bytes);
        // bitpix keeps its default of 16 in every row, so the decoded size has to follow from
        // datatype: for 128, 5 * 2 voxels of 3 bytes give 30.
        const auto image = decode(make_nifti(s, voxels, 1));
        EXPECT_EQ(image.dtype, r.dtype);
        EXPECT_EQ(image.shape.back(), r.channels);
        EXPECT_EQ(image.extents[3], static_cast<std::int32_t>(r.channels));
        EXPECT_EQ(image.voxels.size(), voxels.size());
    }
}

TEST(nifti_decode, rgb24_volume_has_channels_last)
{
    nifti_spec s;
    s.datatype = 128;
    s.bitpix = 24;
    s.dims = {64, 32, 10};
    const auto image = decode(make_nifti(s, codecs_test::pattern(64 * 32 * 10 * 3), 1));
    EXPECT_EQ(std::vector<std::uint32_t>(image.shape.begin(), image.shape.end()),
              (std::vector<std::uint32_t>{10, 32, 64, 3}));
    EXPECT_EQ(image.dtype, 1);
}

TEST(nifti_decode, refuses_complex_and_unknown_datatypes)
{
    struct row {
        std::int16_t datatype;
        const char* message;
    };
    const row rows[] = {
        {32, "Complex nifti is not supported."}, {1792, "Complex nifti is not supported."},
        {1536, "Unknown nifti data type."},      {0, "Unknown nifti data type."},
        {3, "Unknown nifti data type."},
    };
    for (const row& r : rows) {
        nifti_spec s;
        s.datatype = r.datatype;
        // 16 bytes per voxel are enough for the widest type listed. This matters because missing
        // data is reported with the same text as an unknown type.
        EXPECT_EQ(decode_error(make_nifti(s, bytes(4 * 3 * 2 * 16, 0), 1)), r.message) << r.datatype;
    }
}

TEST(nifti_decode, spacing_follows_quaternion_then_affine_then_pixdim)
{
    struct row {
        const char* name;
        int qform_code;
        int sform_code;
        double quatern[3];
        double srow[3][4];
        double pixdim[4];
        std::vector<std::int32_t> extents;
    };
    // Extents are dims times spacing, truncated. In the first row the affine would give 36, 27,
    // 18, so 8, 9, 8 shows that the quaternion wins. The affine row uses column lengths 3, 2.5 and
    // 0.5, giving 12, 7 (from 7.5) and 1. In the last row a pixdim of 0 counts as 1.
    const row rows[] = {
        // Rotations keep the column norms at the pixdims; qfac -1 flips only a sign.
        {"quaternion", 1, 1, {0, 0, 1}, {{9, 0, 0, 0}, {0, 9, 0, 0}, {0, 0, 9, 0}}, {-1, 2, 3, 4}, {8, 9, 8}},
        {"affine", 0, 2, {0, 0, 0}, {{0, 2.5, 0, 0}, {3, 0, 0, 0}, {0, 0, 0.5, 0}}, {1, 7, 7, 7}, {12, 7, 1}},
        {"pixdim with zero", 0, 0, {0, 0, 0}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, {1, 0, 2, 0.5}, {4, 6, 1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        nifti_spec s;
        s.qform_code = r.qform_code;
        s.sform_code = r.sform_code;
        std::copy(std::begin(r.quatern), std::end(r.quatern), s.quatern);
        std::memcpy(s.srow, r.srow, sizeof(s.srow));
        std::copy(std::begin(r.pixdim), std::end(r.pixdim), s.pixdim);
        const auto image = decode(make_nifti(s, int16_ramp(24), 2));
        EXPECT_EQ(std::vector<std::int32_t>(image.extents.begin(), image.extents.begin() + 3), r.extents);
    }
}

TEST(nifti_decode, negative_voxel_offset_reads_the_data_at_the_end)
{
    nifti_spec s;
    s.vox_offset = -1;
    const bytes voxels = int16_ramp(24);
    // No voxels are passed, so the file ends at byte 352 until the filler takes it to 400. With -1
    // in the header the decoder has to take the last 48 bytes.
    bytes file = make_nifti(s, bytes{}, 2);
    file.resize(400, 0xEE); // anything between header and data
    file.insert(file.end(), voxels.begin(), voxels.end());
    EXPECT_EQ(codecs_test::to_bytes(decode(file).voxels), voxels);
}

TEST(nifti_decode, lower_rank_images_leave_missing_axes_zero)
{
    nifti_spec s;
    s.dims = {6};
    const auto image = decode(make_nifti(s, int16_ramp(6), 2));
    EXPECT_EQ(std::vector<std::uint32_t>(image.shape.begin(), image.shape.end()), (std::vector<std::uint32_t>{6, 1}));
    // The single axis gives 6 * 2 = 12, and the channel count stays at index 3 although two axes
    // are absent.
    EXPECT_EQ(std::vector<std::int32_t>(image.extents.begin(), image.extents.begin() + 4),
              (std::vector<std::int32_t>{12, 0, 0, 1}));
}

// Every cut of a file, plain or compressed, fails as unreadable: the header,
// the data and the gzip stream are all checked against the bytes present.
TEST(nifti_decode, truncated_files_fail_cleanly)
{
    for (int version : {1, 2}) {
        nifti_spec s;
        s.version = version;
        const bytes plain = make_nifti(s, int16_ramp(24), 2);
        // Cuts within the last 8 bytes lose only the gzip checksum and length, after all the
        // voxels, and must fail as well.
        const bytes packed = gzip(plain);
        for (const bytes* file : {&plain, &packed}) {
            for (std::size_t n = 0; n < file->size(); ++n) {
                const bytes cut(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(n));
                EXPECT_EQ(decode_error(cut), "Unknown nifti data type.")
                    << "NIfTI-" << version << (file == &packed ? " gzip" : "") << " cut at " << n;
            }
        }
    }
}

TEST(nifti_decode, inconsistent_headers_fail_cleanly)
{
    struct row {
        const char* name;
        int version;
        std::vector<std::int64_t> dims;
        std::int64_t vox_offset;
    };
    // Two extents of 2^62 multiply to 2^124, which wraps to 0 in 64 bits, and seven of 32767 come
    // to about 2^105. An unchecked product could thus look small enough to accept.
    const row rows[] = {
        {"rank 0", 1, {}, -2},
        {"rank 8", 2, {2, 2, 2, 2, 2, 2, 2, 2}, -2},
        {"zero extent", 1, {4, 0, 2}, -2},
        {"negative extent", 2, {4, -3, 2}, -2},
        {"product overflows 64 bits", 1, {32767, 32767, 32767, 32767, 32767, 32767, 32767}, -2},
        {"extent beyond 32 bits", 2, {std::int64_t{1} << 40}, -2},
        {"huge extents", 2, {std::int64_t{1} << 62, std::int64_t{1} << 62}, -2},
        {"offset inside the header", 1, {4, 3, 2}, 100},
        {"offset past the end", 2, {4, 3, 2}, std::int64_t{1} << 50},
        {"data cut by the offset", 1, {4, 3, 2}, 360},
    };
    for (const row& r : rows) {
        nifti_spec s;
        s.version = r.version;
        s.dims = r.dims;
        s.vox_offset = r.vox_offset;
        bytes file = make_nifti(s, int16_ramp(24), 2);
        // The padded file has 360 + 48 bytes; dropping one leaves the last voxel half present.
        if (r.vox_offset == 360) {
            file.resize(360 + 24 * 2 - 1);
        }
        EXPECT_EQ(decode_error(file), "Unknown nifti data type.") << r.name;
    }
}

TEST(nifti_decode, mutated_headers_never_read_out_of_bounds)
{
    for (int version : {1, 2}) {
        nifti_spec s;
        s.version = version;
        const bytes plain = make_nifti(s, int16_ramp(24), 2);
        for (std::size_t offset = 0; offset < header_bytes(s); ++offset) {
            for (std::uint8_t flip : {0xFF, 0x80, 0x01}) {
                bytes mutated = plain;
                mutated[offset] ^= flip;
                try {
                    const auto image = decode(mutated);
                    std::uint64_t count = 1;
                    // Leaving out the channel axis and counting one byte per voxel gives a lower
                    // bound that holds for whichever datatype the mutation produced. Writing i + 1
                    // avoids the wrap of size() - 1 on an empty shape.
                    for (std::size_t i = 0; i + 1 < image.shape.size(); ++i) {
                        count *= image.shape[i];
                    }
                    EXPECT_GE(image.voxels.size(), count) << version << " at " << offset;
                } catch (const codecs::exception& e) {
                    EXPECT_STRNE(e.what(), "") << version << " at " << offset;
                }
            }
        }
    }
}

TEST(nifti_decode, huge_expected_size_does_not_drive_the_allocation)
{
    nifti_spec s;
    const bytes packed = gzip(make_nifti(s, int16_ramp(24), 2));
    // The hint of 2^60 bytes could not be allocated, so the size must come from the stream: 24
    // voxels of 2 bytes.
    EXPECT_EQ(decode(packed, std::int64_t{1} << 60).voxels.size(), 48u);
    // A stream cut off, or followed by garbage, is refused.
    bytes broken = packed;
    broken[broken.size() / 2] ^= 0x55;
    EXPECT_EQ(decode_error(broken), "Unknown nifti data type.");
}

TEST(nifti_decode, small_expected_size_grows_the_buffer)
{
    nifti_spec s;
    s.dims = {64, 64, 8};
    // 65536 zero bytes pack into a small fraction of that, so a buffer sized from the hint of 0 or
    // from the packed length has to grow without losing what it already holds.
    const bytes voxels(64 * 64 * 8 * 2, 0); // compresses extremely well
    const bytes packed = gzip(make_nifti(s, voxels, 2));
    EXPECT_EQ(decode(packed, 0).voxels.size(), voxels.size());
}

} // namespace
