/*
 * Encodes a run of two-coloured frames as MPEG-4 video in an mp4 container held in memory, and
 * compares decoded pixels with those colours. Each frame is drawn as RGB, converted to YUV 4:2:0
 * and sent to the encoder; the packets that come out go to the muxer, whose output reaches a byte
 * vector through FFmpeg's custom I/O callbacks. The colours depend on nothing but the frame
 * number, so a test can recompute what frame k held. Negative FFmpeg codes handed to check()
 * become exceptions.
 */
#include "support/video/sample_video.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_video {

namespace {

void check(int rc, const char* what)
{
    // FFmpeg reports failure as a negative code; zero and positive results pass.
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, text, sizeof(text));
        throw std::runtime_error(std::string("sample video: ") + what + ": " + text);
    }
}

// A growing, seekable byte buffer behind the muxer's AVIOContext.
struct sink {
    std::vector<std::uint8_t> bytes;
    std::int64_t position = 0;

    // Overwrites at the current position and grows the buffer when the write passes its end, so
    // going back to patch a size field keeps the bytes after it. With 100 bytes held and position
    // 40, a 20-byte write ends at 60 and resizes nothing.
    static int write(void* opaque, std::uint8_t* data, int size)
    {
        auto& s = *static_cast<sink*>(opaque);
        const auto end = static_cast<std::size_t>(s.position) + static_cast<std::size_t>(size);
        if (s.bytes.size() < end) {
            s.bytes.resize(end);
        }
        std::memcpy(s.bytes.data() + s.position, data, static_cast<std::size_t>(size));
        s.position += size;
        return size;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence)
    {
        auto& s = *static_cast<sink*>(opaque);
        // AVSEEK_FORCE is a flag that can be combined with the mode, so it is masked off first.
        // AVSEEK_SIZE asks for the size and must leave the position alone.
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return static_cast<std::int64_t>(s.bytes.size());
        case SEEK_SET: s.position = offset; break;
        case SEEK_CUR: s.position += offset; break;
        case SEEK_END: s.position = static_cast<std::int64_t>(s.bytes.size()) + offset; break;
        default: return -1;
        }
        return s.position;
    }
};

void fill_frame(std::vector<std::uint8_t>& rgb_frame, int width, int height, int k)
{
    const auto left = left_colour(k);
    const auto right = right_colour(k);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // An odd width gives the middle column to the right half: at width 5, columns 0 and 1
            // are left.
            const auto& c = x < width / 2 ? left : right;
            std::memcpy(rgb_frame.data() + (static_cast<std::size_t>(y) * width + x) * 3, c.data(), 3);
        }
    }
}

} // namespace

// For k >= 0 the channels stay within 32..223, 41..200 and 64..223, so the casts lose nothing.
// Frame 0 is (32, 200, 64) and frame 1 is (72, 176, 120).
rgb left_colour(int k) noexcept
{
    return {static_cast<std::uint8_t>(32 + (k * 40) % 192), static_cast<std::uint8_t>(200 - (k * 24) % 160),
            static_cast<std::uint8_t>(64 + (k * 56) % 160)};
}

rgb right_colour(int k) noexcept
{
    const auto l = left_colour(k);
    return {static_cast<std::uint8_t>(255 - l[0]), static_cast<std::uint8_t>(255 - l[1]),
            static_cast<std::uint8_t>(255 - l[2])};
}

bool pixel_near(const std::uint8_t* frame, int width, int y, int x, const rgb& expected, int tolerance) noexcept
{
    // Rows are packed without padding: at width 64, pixel y=1, x=2 starts at byte (64 + 2) * 3 =
    // 198.
    const std::uint8_t* p = frame + (static_cast<std::size_t>(y) * width + x) * 3;
    for (int c = 0; c < 3; ++c) {
        if (std::abs(int{p[c]} - int{expected[c]}) > tolerance) {
            return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> make_sample_video(const sample_options& o)
{
    av_log_set_level(AV_LOG_FATAL);
    sink out;
    AVFormatContext* format = nullptr;
    check(avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr), "output");
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (codec == nullptr) {
        throw std::runtime_error("sample video: no mpeg4 encoder");
    }
    AVStream* stream = avformat_new_stream(format, nullptr);
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->width = o.width;
    encoder->height = o.height;
    // One tick is one frame, which lets the frame number serve as the pts below.
    encoder->time_base = AVRational{1, o.fps};
    encoder->framerate = AVRational{o.fps, 1};
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->gop_size = o.gop;
    encoder->max_b_frames = o.b_frames;
    // Fine quantisation keeps the decoded colours within a few steps.
    encoder->qmin = 2;
    encoder->qmax = 3;
    // mp4 keeps the codec configuration in its own header, so the encoder must supply it as
    // extradata. The flag has to be set before the encoder is opened.
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(encoder, codec, nullptr), "encoder");
    check(avcodec_parameters_from_context(stream->codecpar, encoder), "parameters");
    stream->time_base = encoder->time_base;

    auto* io_buffer = static_cast<std::uint8_t*>(av_malloc(4096));
    format->pb = avio_alloc_context(io_buffer, 4096, 1, &out, nullptr, &sink::write, &sink::seek);
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    check(avformat_write_header(format, nullptr), "header");

    SwsContext* to_yuv = sws_getContext(o.width, o.height, AV_PIX_FMT_RGB24, o.width, o.height, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = o.width;
    frame->height = o.height;
    check(av_frame_get_buffer(frame, 0), "frame");
    AVPacket* packet = av_packet_alloc();
    std::vector<std::uint8_t> rgb_frame(static_cast<std::size_t>(o.width) * o.height * 3);

    auto drain = [&] {
        for (;;) {
            const int rc = avcodec_receive_packet(encoder, packet);
            // Neither is an error: EAGAIN means the encoder wants more input, EOF that the flush
            // is complete.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
                return;
            }
            check(rc, "encode");
            // Without a duration the muxer's edit list would end at the last
            // frame's start and the demuxer would drop that frame.
            if (packet->duration == 0) {
                packet->duration = 1;
            }
            // Writing the header may have changed the stream's time base, so it is read here and
            // not assumed equal to the encoder's.
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(format, packet), "write");
        }
    };
    for (int k = 0; k < o.frames; ++k) {
        fill_frame(rgb_frame, o.width, o.height, k);
        // The encoder may still hold a reference to the previous picture; this gives the frame a
        // buffer of its own before it is overwritten.
        check(av_frame_make_writable(frame), "writable");
        const std::uint8_t* source[1] = {rgb_frame.data()};
        const int source_stride[1] = {o.width * 3};
        sws_scale(to_yuv, source, source_stride, 0, o.height, frame->data, frame->linesize);
        frame->pts = k;
        check(avcodec_send_frame(encoder, frame), "send");
        drain();
    }
    // A null frame starts the flush, which releases pictures held back for B-frames.
    check(avcodec_send_frame(encoder, nullptr), "flush");
    drain();
    check(av_write_trailer(format), "trailer");

    av_packet_free(&packet);
    av_frame_free(&frame);
    sws_freeContext(to_yuv);
    avcodec_free_context(&encoder);
    // The I/O context does not free its buffer, and FFmpeg may have replaced the one allocated
    // above, so it is freed through the context.
    av_freep(&format->pb->buffer);
    avio_context_free(&format->pb);
    avformat_free_context(format);
    // A member of a local is not moved implicitly; without the move the bytes would be copied.
    return std::move(out.bytes);
}

} // namespace test_video
