/*
 * Packs a single video file into a datafile of its own, byte for byte. Serializing only queues a
 * task on the general background queue; that task checks for nulls and copies the bytes.
 */
#include "morvenic_core/datafile/video_datafile_writer.hpp"

#include <limits>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/queue.hpp"
#include "morvenic_core/datafile/datafile_naming.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic_core {

namespace impl {

serialized_datafile encode_video_datafile(const nd::array& rows)
{
    if (rows.is_null() || rows.is_null_value()) {
        throw nd::invalid_operation("Null array");
    }
    // Only row 0 is read; any further rows are ignored without an error.
    const nd::array video = rows[0];
    if (video.is_null() || video.is_null_value()) {
        throw nd::invalid_operation("Null array");
    }
    const auto bytes = video.data();
    // The bytes are copied, so the datafile does not depend on the array's memory. The header is
    // left default-constructed.
    return {icm::vector<std::uint8_t>(bytes.begin(), bytes.end()), nd::header_info()};
}

} // namespace impl

video_datafile_writer::video_datafile_writer(std::shared_ptr<storage::writer> storage, std::string path_prefix,
                                             nd::type element_type, std::uint8_t compression)
    : datafile_writer(std::move(storage), std::move(path_prefix))
    , element_type_(std::move(element_type))
    , compression_(compression)
{
}

std::string video_datafile_writer::new_datafile_path()
{
    return random_datafile_name("mp4");
}

async::promise<serialized_datafile> video_datafile_writer::serialize(nd::array rows)
{
    // The task owns `rows` by move, so the array lives until the copy is done.
    return async::run_on_bg_queue(
        async::general_bg_queue(), [rows = std::move(rows)] { return impl::encode_video_datafile(rows); },
        std::numeric_limits<std::int32_t>::max());
}

} // namespace morvenic_core
