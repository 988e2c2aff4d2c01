#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace video {

// Where each frame of a stream lies in time, built from one pass over its
// packets without decoding. Frames are numbered in presentation order. A
// stream whose packets do not all carry distinct timestamps is `sequential`:
// its frames are numbered by the order the decoder delivers them, and every
// read starts from the beginning.
class frame_index {
public:
    struct packet_entry {
        std::int64_t timestamp = 0;
        bool key = false;
    };

    frame_index() = default;
    // `timestamps_known` is false when a packet carried no timestamp.
    frame_index(std::vector<packet_entry> packets, bool timestamps_known);

    [[nodiscard]] std::uint64_t frame_count() const noexcept { return count_; }
    [[nodiscard]] bool sequential() const noexcept { return sequential_; }

    // The timestamp of frame `frame` (below frame_count(), not sequential).
    [[nodiscard]] std::int64_t timestamp_of(std::uint64_t frame) const noexcept { return timestamps_[frame]; }
    // The frame a decoded timestamp stands for: the first frame at or after
    // it, nothing past the last one.
    [[nodiscard]] std::optional<std::uint64_t> frame_at(std::int64_t timestamp) const noexcept;

    // The key frames (as frame numbers, ascending) a decode of `frame` can
    // start from, nearest first: every key frame at or before it. Empty for a
    // sequential stream or one without marked key frames.
    [[nodiscard]] std::vector<std::uint64_t> start_points(std::uint64_t frame) const;

private:
    std::vector<std::int64_t> timestamps_;
    std::vector<std::uint64_t> key_frames_;
    std::uint64_t count_ = 0;
    bool sequential_ = true;
};

} // namespace video
