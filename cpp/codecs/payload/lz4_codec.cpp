#include "codecs/payload/lz4_codec.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <lz4.h>
#include <lz4frame.h>
#include <sys/mman.h>

#include "codecs/payload/exception.hpp"
#include "codecs/payload/fault_ahead.hpp"

namespace codecs {

namespace {

constexpr std::uint32_t frame_magic = 0x184D2204u;
constexpr std::size_t frame_step = 1024;

std::uint32_t load_le32(const std::uint8_t* p) noexcept
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

struct frame_context_deleter {
    void operator()(LZ4F_dctx* context) const noexcept { LZ4F_freeDecompressionContext(context); }
};

byte_vector decompress_frame(const std::uint8_t* data, std::size_t size)
{
    LZ4F_dctx* raw_context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw_context, LZ4F_VERSION))) {
        throw exception("LZ4 frame decompression context cannot be created");
    }
    std::unique_ptr<LZ4F_dctx, frame_context_deleter> context(raw_context);
    byte_vector out(frame_step);
    std::size_t produced = 0;
    std::size_t consumed = 0;
    for (;;) {
        std::size_t out_size = frame_step;
        std::size_t in_size = size - consumed;
        const std::size_t hint =
            LZ4F_decompress(context.get(), out.data() + produced, &out_size, data + consumed, &in_size, nullptr);
        if (LZ4F_isError(hint)) {
            throw exception(std::string("LZ4 frame is corrupted: ") + LZ4F_getErrorName(hint));
        }
        produced += out_size;
        consumed += in_size;
        if (hint == 0) {
            break;
        }
        // The decoder wants more input but none is left, and it has no more
        // output buffered: the frame ends early.
        if (consumed == size && out_size == 0) {
            throw exception("LZ4 frame is truncated");
        }
        out.resize(produced + frame_step);
    }
    out.resize(produced, boost::container::default_init);
    out.shrink_to_fit();
    return out;
}

// A large output is written once, front to back, right after it is
// allocated: faulted in large pages its writing costs a few page faults
// instead of one per 4 KiB, which for a chunk of several megabytes is a
// good part of its decoding. Only the whole large pages inside the buffer
// are advised; refused where large pages are off, and harmless.
void prefer_large_pages(std::uint8_t* data, std::size_t size) noexcept
{
    constexpr std::uintptr_t large_page = std::uintptr_t{1} << 21;
    if (size < 2 * large_page) {
        return;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + large_page - 1) & ~(large_page - 1);
    const std::uintptr_t last = (begin + size) & ~(large_page - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

byte_vector decompress_sized_block(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) {
        throw exception("LZ4 payload of " + std::to_string(size) + " bytes has no size prefix");
    }
    const auto raw_size = static_cast<std::int32_t>(load_le32(data));
    if (raw_size < 0) {
        throw exception("LZ4 payload declares a negative size " + std::to_string(raw_size));
    }
    if (raw_size == 0) {
        return {};
    }
    const std::size_t block_size = size - 4;
    if (block_size > static_cast<std::size_t>(LZ4_COMPRESSBOUND(LZ4_MAX_INPUT_SIZE))) {
        throw exception("LZ4 block of " + std::to_string(block_size) + " bytes is too large");
    }
    // One LZ4 block byte expands to at most 255 output bytes, so a prefix
    // beyond that bound is corrupt: refuse it before allocating.
    if (static_cast<std::uint64_t>(raw_size) > static_cast<std::uint64_t>(block_size) * 255 + 64) {
        throw exception("LZ4 block of " + std::to_string(block_size) + " bytes cannot decode to its declared " +
                        std::to_string(raw_size) + " bytes");
    }
    byte_vector out(static_cast<std::size_t>(raw_size), boost::container::default_init);
    // Workers fault the pages in while the block decodes, in small pages: a
    // fresh large page is cleared by the one thread that faults it, which
    // there holds up the decoder longer than many small pages cleared side
    // by side. Without them the decoder faults large pages itself.
    int decoded = 0;
    {
        const fault_ahead faulting(out.data(), out.size());
        if (!faulting.faulting()) {
            prefer_large_pages(out.data(), out.size());
        }
        decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(data + 4), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(block_size), raw_size);
    }
    // A block that does not decode to exactly the declared size is corrupt.
    if (decoded != raw_size) {
        throw exception("LZ4 block does not decode to its declared " + std::to_string(raw_size) + " bytes");
    }
    return out;
}

struct stream_deleter {
    void operator()(LZ4_stream_t* stream) const noexcept { LZ4_freeStream(stream); }
};

// The compression state of the calling thread, initialised once. Each
// compression starts with a fast reset, so that no block refers to the input
// of an earlier one; the state is the thread's own, so no call shares it.
LZ4_stream_t& compression_stream()
{
    thread_local std::unique_ptr<LZ4_stream_t, stream_deleter> stream;
    if (!stream) {
        stream.reset(LZ4_createStream());
        if (!stream) {
            throw exception("LZ4 compression state cannot be created");
        }
    }
    return *stream;
}

} // namespace

byte_vector lz4_compress(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return byte_vector(4);
    }
    if (size > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
        throw exception("LZ4 input of " + std::to_string(size) + " bytes is too large");
    }
    const int bound = LZ4_compressBound(static_cast<int>(size));
    byte_vector out(static_cast<std::size_t>(bound) + 4, boost::container::default_init);
    // A fresh block starts a chain of its own on this thread's kept state:
    // the fast reset forgets the previous input without clearing the whole
    // table, which for the small payloads most calls compress (commit
    // files, short chunks) cost more than the compression itself.
    auto& stream = compression_stream();
    LZ4_resetStream_fast(&stream);
    const int written =
        LZ4_compress_fast_continue(&stream, reinterpret_cast<const char*>(data),
                                   reinterpret_cast<char*>(out.data() + 4), static_cast<int>(size), bound, 1);
    if (written <= 0) {
        throw exception("LZ4 compression failed");
    }
    out.resize(static_cast<std::size_t>(written) + 4);
    out.shrink_to_fit();
    const auto raw = static_cast<std::uint32_t>(size);
    out[0] = static_cast<std::uint8_t>(raw);
    out[1] = static_cast<std::uint8_t>(raw >> 8);
    out[2] = static_cast<std::uint8_t>(raw >> 16);
    out[3] = static_cast<std::uint8_t>(raw >> 24);
    return out;
}

byte_vector lz4_decompress(const std::uint8_t* data, std::size_t size, std::int32_t expected_size)
{
    if (size == 0 || expected_size == 0) {
        return {};
    }
    if (size >= 4 && load_le32(data) == frame_magic) {
        return decompress_frame(data, size);
    }
    return decompress_sized_block(data, size);
}

} // namespace codecs
