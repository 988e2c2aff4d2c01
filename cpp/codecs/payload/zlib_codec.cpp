/*
 * Packs a buffer into one zlib stream and unpacks one again, with the whole input and output held
 * in memory. Compression allocates zlib's worst-case size and finishes in one deflate call;
 * decompression starts from the caller's size and doubles its buffer until the stream ends. On a
 * failed call both release the zlib state before they throw.
 */
#include "codecs/payload/zlib_codec.hpp"

#include <limits>

#include <zlib.h>

#include "codecs/payload/exception.hpp"

namespace codecs {

namespace {

// zlib counts bytes in 32-bit fields.
void require_zlib_size(std::size_t size)
{
    if (size > std::numeric_limits<uInt>::max()) {
        throw exception("zlib input of " + std::to_string(size) + " bytes is too large");
    }
}

} // namespace

byte_vector zlib_compress(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return {};
    }
    require_zlib_size(size);
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw exception("zlib deflateInit failed");
    }
    // deflateBound covers the worst case, incompressible input included, so one Z_FINISH call can
    // complete the stream without growing the buffer.
    const uLong bound = deflateBound(&stream, static_cast<uLong>(size));
    byte_vector out(bound, boost::container::default_init);
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(bound);
    const int result = deflate(&stream, Z_FINISH);
    const auto written = stream.total_out;
    // Released before the result is checked, so the throw below needs no cleanup of its own.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw exception("zlib deflate failed");
    }
    out.resize(written);
    out.shrink_to_fit();
    return out;
}

byte_vector zlib_decompress(const std::uint8_t* data, std::size_t size, std::int32_t expected_size)
{
    if (size == 0 || expected_size == 0) {
        return {};
    }
    require_zlib_size(size);
    byte_vector out(expected_size < 0 ? std::size_t{1024} : static_cast<std::size_t>(expected_size),
                    boost::container::default_init);
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    if (inflateInit(&stream) != Z_OK) {
        throw exception("zlib inflateInit failed");
    }
    std::size_t produced = 0;
    for (;;) {
        // From 1024 bytes, an output of 3000 takes buffers of 1024, 2048 and 4096. A resize may
        // move the buffer, so next_out is worked out again from `produced` on each pass.
        if (produced == out.size()) {
            // Refusing to double from here on keeps the buffer's size, and so avail_out, within
            // uInt.
            if (out.size() >= std::numeric_limits<uInt>::max() / 2) {
                inflateEnd(&stream);
                throw exception("zlib inflate failed");
            }
            out.resize(out.size() * 2, boost::container::default_init);
        }
        stream.next_out = out.data() + produced;
        stream.avail_out = static_cast<uInt>(out.size() - produced);
        const int result = inflate(&stream, Z_NO_FLUSH);
        produced = out.size() - stream.avail_out;
        // Input bytes after the end of the stream are left unread.
        if (result == Z_STREAM_END) {
            break;
        }
        // Input that stops short of the stream's end lands here too: inflate can make no progress
        // and returns Z_BUF_ERROR.
        if (result != Z_OK) {
            inflateEnd(&stream);
            throw exception("zlib inflate failed");
        }
    }
    inflateEnd(&stream);
    out.resize(produced, boost::container::default_init);
    out.shrink_to_fit();
    return out;
}

} // namespace codecs
