/*
 * Turns each read of a stored video's pixels into a blocking request for frames. An element is
 * read through its whole frame, while ranges, strides and full evaluation each hand one index
 * mapping to the same helper. No pixels are kept between calls, so repeating a read repeats the
 * extraction.
 */
#include "morvenic_core/datafile/video_array.hpp"

#include <utility>

#include "async/queue.hpp"
#include "base/logger.hpp"
#include "icm/index_mapping.hpp"
#include "morvenic_core/datafile/video_datafile_reader.hpp"

namespace morvenic_core::impl {

namespace {

template <typename V>
nd::array extract(const std::string& url, const icm::index_mapping_t<V>& selection)
{
    // Looked up on each read, so an array made earlier follows a later change of the current
    // extractor.
    auto extractor = codecs::current_video_frame_extractor();
    return async::to_std_future(extractor->extract_frames(url, selection)).get();
}

class video_array {
public:
    video_array(std::shared_ptr<video_datafile_reader> reader, std::string url, const codecs::video_info& info,
                std::shared_ptr<int> usage)
        : reader_(std::move(reader))
        , url_(std::move(url))
        , info_(info)
        , usage_(std::move(usage))
    {
    }

    icm::shape shape() const
    {
        return icm::shape{static_cast<std::int64_t>(info_.num_frames), static_cast<std::int64_t>(info_.height),
                          static_cast<std::int64_t>(info_.width), static_cast<std::int64_t>(info_.num_channels)};
    }

    // The flat index runs through the extents in the order shape() gives them: the quotient picks
    // the frame, the remainder the byte in it. With 2 x 4 frames of 3 channels, n is 24 and i = 53
    // gives frame 2, byte 5.
    template <typename U>
    U raw(std::uint64_t i) const
    {
        const std::uint64_t n = info_.height * info_.width * info_.num_channels;
        const nd::array frame = subscript(i / n);
        return static_cast<U>(frame.raw_u8(i % n));
    }

    nd::array subscript(std::uint64_t i) const
    {
        // The extractor's result keeps a leading frame axis even for one frame; [0] drops it.
        return extract(url_, icm::index_mapping_t<int>::single_index(static_cast<int>(i)))[0];
    }

    // A range of frames is one request: read through sub-arrays it would
    // decode every frame several times over.
    nd::array range(std::uint64_t start, std::uint64_t stop) const
    {
        return extract(url_, icm::index_mapping_t<int>::slice(static_cast<int>(start), static_cast<int>(stop), 1));
    }

    nd::array eval() const
    {
        return extract(url_, icm::index_mapping_t<int>::slice(0, static_cast<int>(info_.num_frames), 1));
    }

    template <typename V>
    nd::array stride(icm::index_mapping_t<V>&& mapping) const
    {
        // Only warns: the read still goes ahead and blocks the main thread.
        if (async::is_main_thread()) {
            base::log_warning("morvenic",
                              "video_array::stride is called on main thread, consider moving this to a background "
                              "thread!");
        }
        return extract(url_, mapping);
    }

private:
    std::shared_ptr<video_datafile_reader> reader_;
    std::string url_;
    codecs::video_info info_;
    // Never read here; holding this copy keeps the reader's is_busy() true.
    std::shared_ptr<int> usage_;
};

constexpr std::uint8_t video_array_flags = nd::array::flag_lazy | nd::array::flag_holder_stride;

} // namespace

nd::array make_video_array(std::shared_ptr<video_datafile_reader> reader, std::string url,
                           const codecs::video_info& info, std::shared_ptr<int> usage)
{
    // The rank 4 and uint8 must agree with the extents in shape() and the raw_u8 read in raw().
    return nd::array::make_holder<video_array>(4, nd::dtype::uint8, video_array_flags, std::move(reader),
                                               std::move(url), info, std::move(usage));
}

} // namespace morvenic_core::impl
