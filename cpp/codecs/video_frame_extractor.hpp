#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "icm/index_mapping.hpp"
#include "nd/values/array.hpp"

namespace codecs {

// What a video's container says about its first video stream.
struct video_info {
    // Not interpreted by the video layer; every extractor of ours sets 0.
    std::uint8_t tag = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t num_frames = 0;
    std::uint64_t num_channels = 0;
    double fps = 0.0;
    // The stream's duration in units of the time base.
    std::uint64_t duration = 0;
    std::int64_t time_base_num = 0;
    std::int64_t time_base_den = 0;

    friend bool operator==(const video_info&, const video_info&) = default;
};

// Decodes frames of a stored video, named by a location string (what the
// storage reader's sign_url gives). Frames come back as one uint8 array of
// shape [frames, height, width, channels], in the order of the selection.
// Implementations may be called from any thread at once. This base fails
// every operation with std::runtime_error "not implemented".
class video_frame_extractor {
public:
    video_frame_extractor() = default;
    video_frame_extractor(const video_frame_extractor&) = delete;
    video_frame_extractor& operator=(const video_frame_extractor&) = delete;

    virtual async::promise<nd::array> extract_frames(const std::string& location,
                                                     const icm::index_mapping_t<int>& selection);
    virtual async::promise<nd::array> extract_frames(const std::string& location,
                                                     const icm::index_mapping_t<long>& selection);
    virtual async::promise<video_info> get_info(const std::string& location);
    virtual ~video_frame_extractor();
};

// The process's extractor. The slot is made on first use (thread-safe) with
// the base extractor and lives until the process exits; the Python module
// replaces its content at start-up. Callers keep the shared reference they
// got, so a replacement never pulls an extractor from under a running call.
std::shared_ptr<video_frame_extractor> current_video_frame_extractor();

// Puts `extractor` in the slot, releasing the previous one; null restores
// the base extractor.
void install_video_frame_extractor(std::shared_ptr<video_frame_extractor> extractor);

} // namespace codecs
