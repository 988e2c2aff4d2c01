#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "video/stream_info.hpp"

namespace video {

// Decodes frames of the first video stream of a container held in memory
// (any container and codec FFmpeg knows). Packets are read straight from
// the bytes; a frame is reached by seeking to the nearest key frame before
// it. One decoder serves one thread at a time; decoders of one video may run
// on many threads at once.
class frame_decoder {
public:
    // Opens the video and indexes its frames (one pass over the packets, no
    // decoding). `bytes` must outlive the decoder. Throws invalid_video for
    // anything that is not a decodable video stream.
    explicit frame_decoder(std::span<const std::uint8_t> bytes);
    frame_decoder(const frame_decoder&) = delete;
    frame_decoder& operator=(const frame_decoder&) = delete;
    ~frame_decoder();

    [[nodiscard]] const stream_info& info() const noexcept;

    // Decodes frame frames[k] into bytes [k × frame_bytes, (k + 1) × frame_bytes)
    // of `out`, as RGB rows; frames may come in any order and repeat. Each
    // frame is decoded once. Throws frame_out_of_range (before decoding
    // anything) for a frame outside [0, num_frames), invalid_video when the
    // stream cannot deliver a frame, std::invalid_argument when `out` has
    // not exactly the room for the frames.
    void decode(std::span<const std::int64_t> frames, std::span<std::uint8_t> out);

private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace video
