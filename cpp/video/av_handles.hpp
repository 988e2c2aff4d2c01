#pragma once

// Owning handles of the FFmpeg objects a decoder holds, and the custom input
// that reads a container from memory. Internal to the video library.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace video::impl {

struct packet_deleter {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct frame_deleter {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct codec_deleter {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct scaler_deleter {
    void operator()(SwsContext* s) const noexcept { sws_freeContext(s); }
};

using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;
using frame_ptr = std::unique_ptr<AVFrame, frame_deleter>;
using codec_ptr = std::unique_ptr<AVCodecContext, codec_deleter>;
using scaler_ptr = std::unique_ptr<SwsContext, scaler_deleter>;

// FFmpeg's text for an error code.
std::string av_error_text(int code);

// A container opened over bytes in memory through a custom AVIOContext: the
// demuxer reads and seeks within the span, nothing is copied up front.
class memory_container {
public:
    // Throws invalid_video when FFmpeg cannot open or probe the bytes.
    explicit memory_container(std::span<const std::uint8_t> bytes);
    memory_container(const memory_container&) = delete;
    memory_container& operator=(const memory_container&) = delete;
    ~memory_container();

    [[nodiscard]] AVFormatContext* format() const noexcept { return format_; }

private:
    struct cursor {
        std::span<const std::uint8_t> bytes;
        std::int64_t position = 0;
    };
    static int read(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
    void release() noexcept;

    cursor cursor_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
};

} // namespace video::impl
