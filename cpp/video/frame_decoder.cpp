/*
 * Turns frame numbers into RGB pixels with FFmpeg. The constructor opens the container and scans
 * its packets into a frame_index, which leaves the demuxer at its end, so the first decode has to
 * position the stream again. decode() sorts the requests and decodes them one by one, running on
 * from the last delivered frame unless the target lies behind it or a key frame lies in between.
 * When a start point does not yield the frame, earlier ones are tried before the request fails.
 * Demuxer, codec, packet and frame are shared by these steps, so calls must not overlap.
 */
#include "video/frame_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "video/av_handles.hpp"
#include "video/exception.hpp"
#include "video/frame_index.hpp"

namespace video {

namespace {

// Falls back to the decoding time when the packet has no presentation time. The result can still
// be AV_NOPTS_VALUE, which scan() takes as a timestamp that is not known.
std::int64_t packet_timestamp(const AVPacket& p) noexcept
{
    return p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
}

// The length in units of the stream's time base, 0 when neither the stream nor the container
// states one.
std::uint64_t stream_duration(const AVFormatContext& format, const AVStream& stream) noexcept
{
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
        return static_cast<std::uint64_t>(stream.duration);
    }
    if (format.duration != AV_NOPTS_VALUE && format.duration > 0 && stream.time_base.num > 0) {
        // The container counts in microseconds: 2,000,000 of them at a time base of 1/12800 become
        // 25,600.
        const auto d = av_rescale_q(format.duration, AV_TIME_BASE_Q, stream.time_base);
        return d > 0 ? static_cast<std::uint64_t>(d) : 0;
    }
    return 0;
}

// Prefers the average rate and falls back to FFmpeg's base rate. Both need a positive numerator
// and denominator, so an unset 0/0 is never divided; 0.0 stands for an unknown rate.
double frame_rate(const AVStream& stream) noexcept
{
    if (stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0) {
        return av_q2d(stream.avg_frame_rate);
    }
    if (stream.r_frame_rate.num > 0 && stream.r_frame_rate.den > 0) {
        return av_q2d(stream.r_frame_rate);
    }
    return 0.0;
}

} // namespace

struct frame_decoder::state {
    explicit state(std::span<const std::uint8_t> b) : bytes(b) {}

    // Not owned. Each reopening reads these bytes again, so they must stay valid for the decoder's
    // whole life.
    std::span<const std::uint8_t> bytes;
    std::unique_ptr<impl::memory_container> container;
    int stream = -1;
    impl::codec_ptr codec;
    impl::packet_ptr packet{av_packet_alloc()};
    impl::frame_ptr frame{av_frame_alloc()};
    impl::scaler_ptr scaler;
    stream_info info;
    frame_index index;
    // Where decoding stands: false until the first positioning; the last
    // frame delivered since then; whether the end of the packets was sent.
    bool positioned = false;
    std::optional<std::uint64_t> last;
    bool draining = false;
    // Frames received since open(). Only sequential streams number frames by it, and position()
    // reopens those instead of seeking, so the count always starts at the first packet.
    std::uint64_t delivered = 0;

    // (Re)opens the container and the decoder at the first packet.
    void open()
    {
        codec.reset();
        container.reset();
        container = std::make_unique<impl::memory_container>(bytes);
        AVFormatContext* format = container->format();
        const AVCodec* decoder = nullptr;
        stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
        if (stream < 0 || decoder == nullptr) {
            throw invalid_video("no decodable video stream");
        }
        // The demuxer may drop packets of the other streams. Every reopening creates new stream
        // objects, so this has to be set again each time.
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (static_cast<int>(i) != stream) {
                format->streams[i]->discard = AVDISCARD_ALL;
            }
        }
        codec.reset(avcodec_alloc_context3(decoder));
        // The packet and the frame are allocated by member initializers that cannot report
        // failure, so they are checked here together with the codec.
        if (!codec || !packet || !frame) {
            throw std::bad_alloc();
        }
        if (const int rc = avcodec_parameters_to_context(codec.get(), format->streams[stream]->codecpar); rc < 0) {
            throw invalid_video(impl::av_error_text(rc));
        }
        // Requests already run in parallel, one decoder each; threads inside
        // one decoder would only delay the first frame after a seek.
        codec->thread_count = 1;
        if (const int rc = avcodec_open2(codec.get(), decoder, nullptr); rc < 0) {
            throw invalid_video(impl::av_error_text(rc));
        }
        draining = false;
        delivered = 0;
    }

    // Fills `info` and `index` from one read through all packets. It needs a freshly opened
    // container and leaves it exhausted; `positioned` stays false, which makes the first
    // decode_one() reopen it.
    void scan()
    {
        AVFormatContext* format = container->format();
        const AVStream& s = *format->streams[stream];
        std::vector<frame_index::packet_entry> packets;
        bool timestamps_known = true;
        // A read error past the first packets ends the stream there: what
        // was read so far stays decodable.
        while (av_read_frame(format, packet.get()) >= 0) {
            // Packets flagged for discard yield no frame from the decoder, so counting them would
            // shift the numbers of the frames after them.
            if (packet->stream_index == stream && (packet->flags & AV_PKT_FLAG_DISCARD) == 0) {
                const auto ts = packet_timestamp(*packet);
                // A single packet without a timestamp makes the whole stream sequential, as ranks
                // by time would then be incomplete.
                timestamps_known = timestamps_known && ts != AV_NOPTS_VALUE;
                packets.push_back({ts, (packet->flags & AV_PKT_FLAG_KEY) != 0});
            }
            av_packet_unref(packet.get());
        }
        if (packets.empty()) {
            throw invalid_video("the video stream holds no frames");
        }
        const int width = s.codecpar->width;
        const int height = s.codecpar->height;
        if (width <= 0 || height <= 0 ||
            av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) < 0) {
            throw invalid_video("frame size " + std::to_string(width) + "x" + std::to_string(height));
        }
        info.width = static_cast<std::uint64_t>(width);
        info.height = static_cast<std::uint64_t>(height);
        info.num_channels = 3;
        info.num_frames = packets.size();
        info.fps = frame_rate(s);
        info.duration = stream_duration(*format, s);
        info.time_base_num = s.time_base.num;
        info.time_base_den = s.time_base.den;
        index = frame_index(std::move(packets), timestamps_known);
    }

    // The number of the frame just decoded into `frame`, or the frame count
    // for one that lies past the indexed frames.
    std::uint64_t number_of_decoded() noexcept
    {
        const std::uint64_t nth = delivered++;
        if (index.sequential()) {
            return nth;
        }
        // FFmpeg's best-effort value also covers frames whose own timestamp is missing or
        // unusable.
        std::int64_t ts = frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) {
            ts = frame->pts;
        }
        // The frame count is above every valid target, so decode_one() treats such a frame as past
        // the target and retries from an earlier start point.
        if (ts == AV_NOPTS_VALUE) {
            return index.frame_count();
        }
        return index.frame_at(ts).value_or(index.frame_count());
    }

    // Decodes the next frame into `frame`; nothing at the end of the stream.
    std::optional<std::uint64_t> next_frame()
    {
        for (;;) {
            const int rc = avcodec_receive_frame(codec.get(), frame.get());
            if (rc == 0) {
                return number_of_decoded();
            }
            if (rc == AVERROR_EOF) {
                return std::nullopt;
            }
            // EAGAIN asks for another packet. Once draining there is none to give, so it counts as
            // an error instead of looping.
            if (rc != AVERROR(EAGAIN) || draining) {
                throw invalid_video(impl::av_error_text(rc));
            }
            feed_one_packet();
        }
    }

    // Called only after the decoder asked for input, so the packet sent is not refused for want of
    // room.
    void feed_one_packet()
    {
        for (;;) {
            if (av_read_frame(container->format(), packet.get()) < 0) {
                // The null packet makes the decoder hand out the frames it still holds back for
                // reordering, and then report the end. A read error is handled like the end of the
                // file.
                avcodec_send_packet(codec.get(), nullptr);
                draining = true;
                return;
            }
            if (packet->stream_index != stream) {
                av_packet_unref(packet.get());
                continue;
            }
            const int rc = avcodec_send_packet(codec.get(), packet.get());
            av_packet_unref(packet.get());
            if (rc == 0) {
                return;
            }
            // A damaged packet is skipped as players skip it; the frames it
            // held are then missing and asking for them fails.
            if (rc != AVERROR_INVALIDDATA) {
                throw invalid_video(impl::av_error_text(rc));
            }
        }
    }

    // Positions decoding at start point `attempt` of `points` (nearest key
    // frame first); past the last one, at the beginning of the stream.
    void position(const std::vector<std::uint64_t>& points, std::size_t attempt)
    {
        positioned = true;
        last.reset();
        if (attempt < points.size() && points[attempt] != 0 && !index.sequential()) {
            // The backward flag lands at or before the key frame, never knowingly after it. Frames
            // delivered ahead of the target are dropped by decode_one().
            const int rc =
                av_seek_frame(container->format(), stream, index.timestamp_of(points[attempt]), AVSEEK_FLAG_BACKWARD);
            if (rc >= 0) {
                // Clears reference frames from the old position and ends draining; without it the
                // decoder would accept no packets after having reached the end.
                avcodec_flush_buffers(codec.get());
                draining = false;
                return;
            }
        }
        // Reached for frame 0, for sequential streams, when the points are used up, and when the
        // seek fails.
        open();
    }

    void convert_into(std::uint8_t* destination)
    {
        // sws_getCachedContext returns the old context if it still fits or frees it and makes
        // another, so ownership is released first to avoid a double free. Scaling to the size in
        // `info` keeps the output size fixed even if frames change size midway.
        scaler.reset(sws_getCachedContext(scaler.release(), frame->width, frame->height,
                                          static_cast<AVPixelFormat>(frame->format), static_cast<int>(info.width),
                                          static_cast<int>(info.height), AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr,
                                          nullptr, nullptr));
        if (!scaler) {
            throw invalid_video("frames of pixel format " + std::to_string(frame->format) +
                                " cannot be converted to RGB");
        }
        std::uint8_t* planes[4] = {destination, nullptr, nullptr, nullptr};
        // Rows are packed without padding: a width of 640 gives a stride of 1920 bytes.
        int strides[4] = {static_cast<int>(info.width * 3), 0, 0, 0};
        sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
    }

    // Decodes frame `target` into `destination`.
    void decode_one(std::uint64_t target, std::uint8_t* destination)
    {
        const auto points = index.start_points(target);
        std::size_t attempt = 0;
        const bool behind = last && *last >= target;
        // With the last frame at 10 and key frames at 0, 24 and 48, target 50 jumps to 48 instead
        // of decoding 11 to 47, while target 20 just runs on.
        const bool key_between = last && !points.empty() && points.front() > *last;
        if (!positioned || behind || key_between) {
            position(points, attempt);
        }
        for (;;) {
            const auto got = next_frame();
            if (got && *got < target) {
                last = got;
                continue;
            }
            if (got && *got == target) {
                convert_into(destination);
                last = got;
                return;
            }
            // The stream ended, or went past the frame without delivering
            // it (the seek landed late, or the frames before the key frame
            // need an earlier one): start from further back.
            if (attempt >= points.size()) {
                throw invalid_video("frame " + std::to_string(target) + " cannot be decoded");
            }
            // With three points, attempts 1 and 2 use the second and third, and attempt 3 reopens
            // at the first packet; if that fails too, the check above throws.
            position(points, ++attempt);
        }
    }
};

frame_decoder::frame_decoder(std::span<const std::uint8_t> bytes) : state_(std::make_unique<state>(bytes))
{
    state_->open();
    state_->scan();
}

// Defined here because destroying the unique_ptr needs the complete `state`.
frame_decoder::~frame_decoder() = default;

const stream_info& frame_decoder::info() const noexcept
{
    return state_->info;
}

void frame_decoder::decode(std::span<const std::int64_t> frames, std::span<std::uint8_t> out)
{
    const auto& info = state_->info;
    const std::uint64_t frame_bytes = info.frame_bytes();
    std::uint64_t needed = 0;
    // The multiplication is checked, so a wrapped product cannot happen to match the size of
    // `out`.
    if (__builtin_mul_overflow(frame_bytes, static_cast<std::uint64_t>(frames.size()), &needed) ||
        needed != out.size()) {
        throw std::invalid_argument("the output does not hold exactly the requested frames");
    }
    for (const auto f : frames) {
        if (f < 0 || static_cast<std::uint64_t>(f) >= info.num_frames) {
            throw frame_out_of_range(f, info.num_frames);
        }
    }
    // Ascending order, so that one pass decodes every frame once.
    std::vector<std::size_t> order(frames.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        order[k] = k;
    }
    // Sorts positions, not frames, so that each result still finds its slot: requests {7, 3, 7}
    // give the order {1, 0, 2}.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return frames[a] < frames[b]; });
    std::uint8_t* previous = nullptr;
    for (std::size_t j = 0; j < order.size(); ++j) {
        std::uint8_t* destination = out.data() + order[j] * frame_bytes;
        if (j > 0 && frames[order[j]] == frames[order[j - 1]]) {
            // Equal frames are neighbours after sorting, so `previous` holds the same picture. For
            // {7, 3, 7}, slot 0 is decoded and copied to slot 2.
            std::memcpy(destination, previous, frame_bytes);
        } else {
            state_->decode_one(static_cast<std::uint64_t>(frames[order[j]]), destination);
        }
        previous = destination;
    }
}

} // namespace video
