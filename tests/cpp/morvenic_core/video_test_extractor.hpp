/*
 * Takes the place of the process-wide frame extractor in tests, to show what a video reader asks
 * for or to make its requests fail. The decoding extractor maps the file anew for each request,
 * decodes on the calling thread and returns a promise that is already fulfilled. Its counters are
 * atomic because requests may come from several threads while a test reads them. A scope guard
 * puts an extractor in the slot and leaves the base one there at its end.
 */
#pragma once

// Frame extractors for the video datafile tests: one that decodes local
// files with the video library and counts its requests, one that fails.

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/promise.hpp"
#include "codecs/video_frame_extractor.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "video/frame_decoder.hpp"
#include "video/local_video.hpp"

namespace video_test {

class decoding_extractor final : public codecs::video_frame_extractor {
public:
    // This overload does not touch wide_requests, so a test can tell which index type the caller
    // used.
    async::promise<nd::array> extract_frames(const std::string& location,
                                             const icm::index_mapping_t<int>& selection) override
    {
        return frames(location, selection);
    }
    async::promise<nd::array> extract_frames(const std::string& location,
                                             const icm::index_mapping_t<long>& selection) override
    {
        ++wide_requests;
        return frames(location, selection);
    }
    async::promise<codecs::video_info> get_info(const std::string& location) override
    {
        ++info_requests;
        // Holds the latest caller only; a later request overwrites it.
        info_thread = std::this_thread::get_id();
        const auto bytes = video::map_local_video(location);
        // The decoder is given a pointer and a size, so the mapped bytes are declared first and
        // outlive it.
        const video::frame_decoder decoder({bytes.data(), bytes.size()});
        const auto& s = decoder.info();
        return async::make_fulfilled_promise(codecs::video_info{0, s.width, s.height, s.num_frames, s.num_channels,
                                                                s.fps, s.duration, s.time_base_num, s.time_base_den});
    }

    std::atomic<int> frame_requests{0};
    std::atomic<int> frames_decoded{0};
    std::atomic<int> wide_requests{0};
    std::atomic<int> info_requests{0};
    std::atomic<std::thread::id> info_thread{};

private:
    template <typename V>
    async::promise<nd::array> frames(const std::string& location, const icm::index_mapping_t<V>& selection)
    {
        // Counted before the file is opened, so a request that then fails is counted too.
        ++frame_requests;
        const auto bytes = video::map_local_video(location);
        video::frame_decoder decoder({bytes.data(), bytes.size()});
        std::vector<std::int64_t> indices;
        // The order and repeats of the selection are kept: a list of 9, 0, 9 gives three indices
        // and adds 3 to frames_decoded.
        for (const auto i : selection) {
            indices.push_back(i);
        }
        frames_decoded += static_cast<int>(indices.size());
        const auto& s = decoder.info();
        // The buffer is sized from frame_bytes() but shaped below as height by width by 3, so the
        // two must agree. Three frames of 32 by 32 take 3 × 3072 = 9216 bytes.
        icm::vector<std::uint8_t> out(indices.size() * s.frame_bytes());
        decoder.decode(indices, {out.data(), out.size()});
        return async::make_fulfilled_promise(nd::impl::make_vector_array_with_shape<std::uint8_t>(
            std::move(out), icm::shape{static_cast<std::int64_t>(indices.size()), static_cast<std::int64_t>(s.height),
                                       static_cast<std::int64_t>(s.width), 3}));
    }
};

// Throws from the call itself, before there is a promise, so a reader has to cope with an
// exception as well as with a failed promise.
class failing_extractor final : public codecs::video_frame_extractor {
public:
    async::promise<nd::array> extract_frames(const std::string&, const icm::index_mapping_t<int>&) override
    {
        throw std::runtime_error("decoder gone");
    }
    async::promise<nd::array> extract_frames(const std::string&, const icm::index_mapping_t<long>&) override
    {
        throw std::runtime_error("decoder gone");
    }
    async::promise<codecs::video_info> get_info(const std::string&) override
    {
        throw std::runtime_error("decoder gone");
    }
};

// Installs an extractor for one test and the base one again afterwards.
class installed_extractor {
public:
    explicit installed_extractor(std::shared_ptr<codecs::video_frame_extractor> e)
    {
        codecs::install_video_frame_extractor(std::move(e));
    }
    // Installs the base extractor and not the one that was there before, so after an inner guard
    // ends, an outer guard's extractor is no longer in the slot.
    ~installed_extractor() { codecs::install_video_frame_extractor(nullptr); }
    // A copy would empty the slot when it is destroyed, while the first guard is still in scope.
    installed_extractor(const installed_extractor&) = delete;
    installed_extractor& operator=(const installed_extractor&) = delete;
};

} // namespace video_test
