/*
 * Reads NIfTI-1 and NIfTI-2 headers into one common structure and derives the voxel spacing from
 * it. The parser recognises version and byte order from the leading size field, checks the magic,
 * and then fills the structure through a field_reader that reverses bytes when needed. It
 * validates the rank and the extents within it last, so later code can index dim by rank. The
 * spacing function works on the structure alone and picks one of three sources for the spatial
 * transform.
 */
#include "codecs/nifti_header.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "codecs/payload/compression.hpp"

namespace codecs::impl {
namespace {

// These two values serve as the minimum input length, as the expected content of the size field
// and as the stored header_size.
constexpr std::size_t nifti1_size = 348;
constexpr std::size_t nifti2_size = 540;

// Reads fixed-size values of one byte order.
class field_reader {
public:
    field_reader(const std::uint8_t* data, bool swapped) noexcept : data_(data), swapped_(swapped) {}

    // No bounds are checked here, so the caller must have verified the input length. Going through
    // a byte array permits unaligned offsets. On a little-endian machine the bytes 00 02 read as
    // 512 unswapped and as 2 swapped.
    template <typename T>
    T get(std::size_t offset) const noexcept
    {
        std::array<std::uint8_t, sizeof(T)> bytes;
        std::memcpy(bytes.data(), data_ + offset, sizeof(T));
        if (swapped_) {
            std::reverse(bytes.begin(), bytes.end());
        }
        return std::bit_cast<T>(bytes);
    }

private:
    const std::uint8_t* data_;
    bool swapped_;
};

std::uint32_t load_native32(const std::uint8_t* data) noexcept
{
    std::uint32_t value = 0;
    std::memcpy(&value, data, 4);
    return value;
}

void complain(const char* what)
{
    std::fprintf(stderr, "** ERROR: nifti header: %s\n", what);
}

// Needs 348 readable bytes. The narrower stored integers and floats widen on assignment, so users
// of the structure need not know the version.
void read_nifti1(const field_reader& in, nifti_header& h)
{
    h.version = 1;
    h.header_size = nifti1_size;
    for (std::size_t i = 0; i < 8; ++i) {
        h.dim[i] = in.get<std::int16_t>(40 + 2 * i);
        h.pixdim[i] = in.get<float>(76 + 4 * i);
    }
    h.datatype = in.get<std::int16_t>(70);
    h.vox_offset = in.get<float>(108);
    h.qform_code = in.get<std::int16_t>(252);
    h.sform_code = in.get<std::int16_t>(254);
    for (std::size_t i = 0; i < 3; ++i) {
        h.quatern[i] = in.get<float>(256 + 4 * i);
        for (std::size_t j = 0; j < 4; ++j) {
            // Rows are 16 bytes apart and columns 4, so row 2, column 3 lies at 280 + 32 + 12 =
            // 324.
            h.srow[i][j] = in.get<float>(280 + 16 * i + 4 * j);
        }
    }
}

// Fields sit at other offsets than in NIfTI-1 and are mostly wider, so the full 540-byte length
// must be checked before the call.
void read_nifti2(const field_reader& in, nifti_header& h)
{
    h.version = 2;
    h.header_size = nifti2_size;
    h.datatype = in.get<std::int16_t>(12);
    for (std::size_t i = 0; i < 8; ++i) {
        h.dim[i] = in.get<std::int64_t>(16 + 8 * i);
        h.pixdim[i] = in.get<double>(104 + 8 * i);
    }
    h.vox_offset = static_cast<double>(in.get<std::int64_t>(168));
    h.qform_code = in.get<std::int32_t>(344);
    h.sform_code = in.get<std::int32_t>(348);
    for (std::size_t i = 0; i < 3; ++i) {
        h.quatern[i] = in.get<double>(352 + 8 * i);
        for (std::size_t j = 0; j < 4; ++j) {
            h.srow[i][j] = in.get<double>(400 + 32 * i + 8 * j);
        }
    }
}

// A column holds the spatial step for one voxel along its axis, so its length is the spacing,
// whatever the rotation or sign.
double column_norm(const std::array<std::array<double, 3>, 3>& m, std::size_t column)
{
    return std::sqrt(m[0][column] * m[0][column] + m[1][column] * m[1][column] + m[2][column] * m[2][column]);
}

} // namespace

std::optional<nifti_header> parse_nifti_header(const std::uint8_t* data, std::size_t size)
{
    if (size < nifti1_size) {
        complain("input is shorter than a header");
        return std::nullopt;
    }
    const std::uint32_t size_field = load_native32(data);
    nifti_header header;
    // The field is read natively and compared both ways, which reveals the byte order. The value
    // 348 is 0x0000015C, and a file of the other order shows 0x5C010000. Version 2 below is
    // recognised in the same way.
    if (size_field == nifti1_size || byte_swap32(size_field) == nifti1_size) {
        header.swapped = size_field != nifti1_size;
        // The magic is compared as bytes, including its final zero, so byte order plays no part.
        if (std::memcmp(data + 344, "n+1\0", 4) != 0) {
            complain("not a single-file NIfTI-1 header (magic)");
            return std::nullopt;
        }
        read_nifti1(field_reader(data, header.swapped), header);
    } else if (size_field == nifti2_size || byte_swap32(size_field) == nifti2_size) {
        header.swapped = size_field != nifti2_size;
        // The first length test covered only 348 bytes, while the NIfTI-2 fields reach beyond
        // that.
        if (size < nifti2_size) {
            complain("input is shorter than a NIfTI-2 header");
            return std::nullopt;
        }
        if (std::memcmp(data + 4, "n+2\0", 4) != 0) {
            complain("not a single-file NIfTI-2 header (magic)");
            return std::nullopt;
        }
        read_nifti2(field_reader(data, header.swapped), header);
    } else {
        complain("unrecognised header size field");
        return std::nullopt;
    }
    const std::int64_t rank = header.dim[0];
    // This must precede the loop, since the rank becomes an index into the eight entries of dim.
    // Entries beyond the rank are not examined.
    if (rank < 1 || rank > 7) {
        complain("rank dim[0] outside 1..7");
        return std::nullopt;
    }
    for (std::int64_t i = 1; i <= rank; ++i) {
        if (header.dim[static_cast<std::size_t>(i)] <= 0) {
            complain("non-positive dimension");
            return std::nullopt;
        }
    }
    return header;
}

std::array<double, 3> nifti_axis_spacing(const nifti_header& h)
{
    std::array<std::array<double, 3>, 3> m{};
    if (h.qform_code >= 1) {
        double b = h.quatern[0];
        double c = h.quatern[1];
        double d = h.quatern[2];
        // The header stores three parts of a unit quaternion, and the squared fourth part is what
        // remains of 1.
        double a = 1.0 - (b * b + c * c + d * d);
        // When almost nothing remains, or rounding makes it negative, the square root is avoided:
        // the three parts are scaled to unit length and the fourth is zero. Their squared sum is
        // then close to 1 or more, so the division is sound.
        if (a < 1.e-7) {
            const double scale = 1.0 / std::sqrt(b * b + c * c + d * d);
            b *= scale;
            c *= scale;
            d *= scale;
            a = 0.0;
        } else {
            a = std::sqrt(a);
        }
        const double x = h.pixdim[1] > 0.0 ? h.pixdim[1] : 1.0;
        const double y = h.pixdim[2] > 0.0 ? h.pixdim[2] : 1.0;
        double z = h.pixdim[3] > 0.0 ? h.pixdim[3] : 1.0;
        // A negative pixdim[0] mirrors the third axis; the column norm drops the sign again.
        if (h.pixdim[0] < 0.0) {
            z = -z;
        }
        // The rotation matrix has its columns multiplied by the voxel sizes. With b = 1 and c = d
        // = 0 it is the diagonal x, -y, -z, whose norms are the plain sizes.
        m = {{{(a * a + b * b - c * c - d * d) * x, 2.0 * (b * c - a * d) * y, 2.0 * (b * d + a * c) * z},
              {2.0 * (b * c + a * d) * x, (a * a + c * c - b * b - d * d) * y, 2.0 * (c * d - a * b) * z},
              {2.0 * (b * d - a * c) * x, 2.0 * (c * d + a * b) * y, (a * a + d * d - c * c - b * b) * z}}};
    } else if (h.sform_code >= 1) {
        // The fourth value of each row is the translation, which has no effect on spacing.
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j) {
                m[i][j] = h.srow[i][j];
            }
        }
    } else {
        for (std::size_t i = 0; i < 3; ++i) {
            // Only an exact zero is replaced here. A negative size stays, and its norm is
            // positive: -2 yields 2.
            m[i][i] = h.pixdim[i + 1] == 0.0 ? 1.0 : h.pixdim[i + 1];
        }
    }
    return {column_norm(m, 0), column_norm(m, 1), column_norm(m, 2)};
}

} // namespace codecs::impl
