/*
 * Ranks packet timestamps so that a frame's number is its place in presentation order, and answers
 * lookups by binary search. If timestamps are missing or repeated, only the count is kept and the
 * index stays sequential.
 */
#include "video/frame_index.hpp"

#include <algorithm>

namespace video {

frame_index::frame_index(std::vector<packet_entry> packets, bool timestamps_known) : count_(packets.size())
{
    if (!timestamps_known) {
        return;
    }
    timestamps_.reserve(packets.size());
    for (const auto& p : packets) {
        timestamps_.push_back(p.timestamp);
    }
    std::sort(timestamps_.begin(), timestamps_.end());
    if (std::adjacent_find(timestamps_.begin(), timestamps_.end()) != timestamps_.end()) {
        // Two frames at one time cannot be told apart by what the decoder
        // reports.
        timestamps_.clear();
        return;
    }
    sequential_ = false;
    // Must follow the sort, since frame_at() searches timestamps_. Each packet's timestamp is in
    // there, so the result is never empty.
    for (const auto& p : packets) {
        if (p.key) {
            key_frames_.push_back(*frame_at(p.timestamp));
        }
    }
    std::sort(key_frames_.begin(), key_frames_.end());
}

std::optional<std::uint64_t> frame_index::frame_at(std::int64_t timestamp) const noexcept
{
    // With timestamps 0, 512 and 1024, 600 gives frame 2.
    const auto it = std::lower_bound(timestamps_.begin(), timestamps_.end(), timestamp);
    if (it == timestamps_.end()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(it - timestamps_.begin());
}

std::vector<std::uint64_t> frame_index::start_points(std::uint64_t frame) const
{
    // upper_bound keeps a key frame equal to `frame`: keys 0, 24, 48 and frame 24 give {24, 0}.
    const auto end = std::upper_bound(key_frames_.begin(), key_frames_.end(), frame);
    std::vector<std::uint64_t> points(key_frames_.begin(), end);
    std::reverse(points.begin(), points.end());
    return points;
}

} // namespace video
