/*
 * Decodes a NIfTI file held in memory into voxels, a shape and physical extents. Input that starts
 * with the gzip signature is inflated first, and both kinds then go through decode_file. There the
 * header is parsed, the datatype is mapped to an element layout, and the voxel range is checked
 * against the bytes at hand before anything is copied. Failures end in an exception, and the more
 * specific reasons are printed to standard error.
 */
#include "codecs/nifti_codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <zlib.h>

#include "codecs/nifti_header.hpp"
#include "nd/values/dtype.hpp"

namespace codecs {
namespace impl {
namespace {

// Deflate never expands more than about 1032:1, so no valid stream of `size`
// bytes decompresses to more than this.
std::size_t inflate_bound(std::size_t size) noexcept
{
    constexpr std::size_t ratio = 1032;
    // Dividing the limit instead of multiplying the size keeps the test itself from wrapping;
    // sizes too large for the product get the maximum value. An input of 100 bytes gives 107296.
    if (size > (std::numeric_limits<std::size_t>::max() - 4096) / ratio) {
        return std::numeric_limits<std::size_t>::max();
    }
    return size * ratio + 4096;
}

// Inflates a whole gzip (or zlib) stream. Diagnostics go to standard error;
// nothing is returned when the stream is broken or incomplete.
std::optional<byte_vector> gunzip(const std::uint8_t* data, std::size_t size, std::int64_t expected_voxel_bytes)
{
    const std::size_t bound = inflate_bound(size);
    std::size_t capacity = expected_voxel_bytes > 0 ? static_cast<std::size_t>(expected_voxel_bytes) : 0;
    // The bound is at least 4096, so the subtraction cannot wrap, and comparing first keeps the
    // addition from overflowing. For 100 input bytes a hint of 1000 gives 1668 bytes, and a hint
    // of zero or less gives 668.
    capacity = capacity > bound - 668 ? bound : capacity + 668;

    z_stream stream{};
    // For zlib, 47 is 32 + 15: detect a gzip or zlib header automatically and allow the largest
    // window.
    int status = inflateInit2(&stream, 47);
    if (status != Z_OK) {
        std::fprintf(stderr, "Failed to initialize zlib: %s\n", stream.msg != nullptr ? stream.msg : zError(status));
        std::fprintf(stderr, "** ERROR: znzmemopen failed to decompress memory buffer\n");
        return std::nullopt;
    }
    byte_vector out;
    out.resize(capacity);
    stream.next_in = const_cast<Bytef*>(data);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        // zlib counts in 32 bits; feed it in slices.
        const std::size_t in_left = size - consumed;
        const std::size_t out_left = out.size() - produced;
        stream.next_in = const_cast<Bytef*>(data + consumed);
        stream.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
        stream.next_out = out.data() + produced;
        stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out_left, 1u << 30));
        const uInt in_given = stream.avail_in;
        const uInt out_given = stream.avail_out;
        status = inflate(&stream, Z_NO_FLUSH);
        // The drop in avail_in and avail_out is what this call used and wrote. Keeping the totals
        // in size_t lets streams exceed zlib's 32-bit counters.
        consumed += in_given - stream.avail_in;
        produced += out_given - stream.avail_out;
        if (status == Z_STREAM_END) {
            break;
        }
        // Z_BUF_ERROR only says that no progress was possible, which is not fatal by itself. Once
        // all input has been consumed, it means the stream was cut off before its end.
        const bool stalled = status == Z_BUF_ERROR && consumed == size;
        if ((status != Z_OK && status != Z_BUF_ERROR) || stalled) {
            std::fprintf(stderr, "Decompression failed: %s\n",
                         stream.msg != nullptr ? stream.msg : (stalled ? "unexpected end of stream" : zError(status)));
            std::fprintf(stderr, "** ERROR: znzmemopen failed to decompress memory buffer\n");
            inflateEnd(&stream);
            return std::nullopt;
        }
        if (produced == out.size()) {
            // A full buffer at the bound with no stream end cannot come from a valid stream, so
            // growth stops here.
            if (out.size() >= bound) {
                std::fprintf(stderr, "Memory reallocation failed\n");
                std::fprintf(stderr, "** ERROR: znzmemopen failed to decompress memory buffer\n");
                inflateEnd(&stream);
                return std::nullopt;
            }
            // Grow by the input not yet consumed, or by half when all of it is in.
            const std::size_t step = std::max<std::size_t>(size - consumed, out.size() / 2 + 1);
            // A full buffer of 668 bytes with 100 input bytes left takes the larger step, 335, and
            // becomes 1003. The step is at least one byte, so the next round has room to write.
            out.resize(std::min(bound, out.size() + step));
        }
    }
    inflateEnd(&stream);
    out.resize(produced);
    return out;
}

// The voxel size covers all channels, while the swap unit is the width of a single element. RGB24
// has three channels in 3 bytes and needs no swapping; INT16 has one channel, 2 bytes and a swap
// unit of 2.
struct datatype_info {
    std::uint8_t dtype;
    std::uint32_t channels;
    std::uint32_t bytes_per_voxel;
    std::uint32_t swap_unit; // 0: bytes are not swapped
};

constexpr std::uint8_t code(nd::dtype d) noexcept
{
    return static_cast<std::uint8_t>(d);
}

datatype_info datatype_of(std::int16_t datatype)
{
    using nd::dtype;
    switch (datatype) {
    case 2: return {code(dtype::uint8), 1, 1, 0};     // UINT8
    case 4: return {code(dtype::int16), 1, 2, 2};     // INT16
    case 8: return {code(dtype::int32), 1, 4, 4};     // INT32
    case 16: return {code(dtype::float32), 1, 4, 4};  // FLOAT32
    case 64: return {code(dtype::float64), 1, 8, 8};  // FLOAT64
    case 128: return {code(dtype::uint8), 3, 3, 0};   // RGB24
    case 256: return {code(dtype::int8), 1, 1, 0};    // INT8
    case 512: return {code(dtype::uint16), 1, 2, 2};  // UINT16
    case 768: return {code(dtype::uint32), 1, 4, 4};  // UINT32
    case 1024: return {code(dtype::int64), 1, 8, 8};  // INT64
    case 1280: return {code(dtype::uint64), 1, 8, 8}; // UINT64
    case 2304: return {code(dtype::uint8), 4, 4, 0};  // RGBA32
    case 32:
    case 1792: throw exception("Complex nifti is not supported.");
    default: throw exception("Unknown nifti data type.");
    }
}

// Callers pass null when the failing step has already printed its own reason. Because this never
// returns, they can use the parsed or inflated result right after their check.
[[noreturn]] void unreadable(const char* why)
{
    if (why != nullptr) {
        std::fprintf(stderr, "** ERROR: nifti image: %s\n", why);
    }
    throw exception("Unknown nifti data type.");
}

// The count is in elements, not bytes. With a unit of 2 and a count of 2, the bytes 01 02 03 04
// become 02 01 04 03.
void swap_elements(std::uint8_t* bytes, std::size_t count, std::uint32_t unit) noexcept
{
    for (std::size_t i = 0; i < count; ++i) {
        std::reverse(bytes + i * unit, bytes + (i + 1) * unit);
    }
}

std::int32_t truncated_extent(std::int64_t count, double spacing) noexcept
{
    const double value = static_cast<double>(count) * spacing;
    // Only NaN differs from itself. It has to be caught here because clamping would let it through
    // to the integer cast.
    if (!(value == value)) {
        return 0;
    }
    // Clamping comes before the cast because converting an out-of-range double to an integer is
    // undefined. Ten voxels at 0.75 give 7.5 and so 7; infinity gives 2147483647.
    return static_cast<std::int32_t>(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
}

nifti_image decode_file(const std::uint8_t* data, std::size_t size, bool from_gzip)
{
    const auto parsed = parse_nifti_header(data, size);
    if (!parsed) {
        unreadable(nullptr);
    }
    const nifti_header& header = *parsed;
    const datatype_info info = datatype_of(header.datatype);
    const auto rank = static_cast<std::size_t>(header.dim[0]);

    // Each factor fits in 32 bits and the running product is held to 64, so a multiplication needs
    // at most 96 bits and cannot wrap. The limit per dimension also makes the narrowing to 32-bit
    // shape entries lossless.
    unsigned __int128 voxel_count = 1;
    for (std::size_t i = 1; i <= rank; ++i) {
        if (header.dim[i] > std::numeric_limits<std::uint32_t>::max()) {
            unreadable("dimension too large");
        }
        voxel_count *= static_cast<std::uint64_t>(header.dim[i]);
        if (voxel_count > std::numeric_limits<std::uint64_t>::max()) {
            unreadable("voxel count overflows");
        }
    }
    const unsigned __int128 data_bytes = voxel_count * info.bytes_per_voxel;
    // Comparing in 128 bits before narrowing makes the cast to size_t exact. An INT16 image of 64
    // x 64 x 30 has 122880 voxels and needs 245760 bytes.
    if (data_bytes > size) {
        unreadable("voxel data is shorter than the image needs");
    }
    const auto byte_count = static_cast<std::size_t>(data_bytes);

    std::size_t offset = 0;
    // A negative offset places the voxels at the very end of an uncompressed file: 600 voxel bytes
    // in a 1000-byte file start at 400. The subtraction cannot wrap, since the voxel bytes were
    // found to fit in the file.
    if (header.vox_offset < 0) {
        if (from_gzip) {
            unreadable("negative voxel offset in a compressed file");
        }
        offset = size - byte_count;
    } else {
        // The negated comparison also rejects NaN, which fails every ordering test and would
        // otherwise reach the cast.
        if (!(header.vox_offset <= static_cast<double>(size))) {
            unreadable("voxel offset lies past the end of the file");
        }
        offset = static_cast<std::size_t>(header.vox_offset);
        if (offset < header.header_size) {
            unreadable("voxel offset lies inside the header");
        }
        // The offset is known to be at most the size, so subtracting is fine where adding the two
        // lengths could overflow.
        if (size - offset < byte_count) {
            unreadable("voxel data is shorter than the image needs");
        }
    }

    nifti_image image;
    image.dtype = info.dtype;
    image.voxels.assign(data + offset, data + offset + byte_count);
    // Multi-byte elements are swapped in the copy, leaving the caller's input unchanged; one-byte
    // types have no order to correct.
    if (header.swapped && info.swap_unit > 1) {
        swap_elements(image.voxels.data(), byte_count / info.swap_unit, info.swap_unit);
    }

    const auto spacing = nifti_axis_spacing(header);
    image.extents.assign(10, 0);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (axis < rank) {
            image.extents[axis] = truncated_extent(header.dim[axis + 1], spacing[axis]);
        }
    }
    image.extents[3] = static_cast<std::int32_t>(info.channels);

    image.shape.reserve(rank + 1);
    // NIfTI's first dimension varies fastest, so reversing the list describes the same bytes with
    // the slowest axis first. An INT16 image with dimensions 64, 32, 30 gets the shape (30, 32,
    // 64, 1). The loop stops at 1 because dim[0] holds the rank.
    for (std::size_t i = rank; i >= 1; --i) {
        image.shape.push_back(static_cast<std::uint32_t>(header.dim[i]));
    }
    image.shape.push_back(info.channels);
    return image;
}

} // namespace
} // namespace impl

nifti_image nifti_decode(const std::uint8_t* data, std::size_t size, std::int64_t expected_voxel_bytes)
{
    if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
        auto inflated = impl::gunzip(data, size, expected_voxel_bytes);
        if (!inflated) {
            impl::unreadable(nullptr);
        }
        // The voxels are copied out of the inflated buffer, so it can be released when this
        // returns.
        return impl::decode_file(inflated->data(), inflated->size(), true);
    }
    return impl::decode_file(data, size, false);
}

} // namespace codecs
