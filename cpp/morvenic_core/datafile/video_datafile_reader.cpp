#include "morvenic_core/datafile/video_datafile_reader.hpp"

#include <stdexcept>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/chained_promise.hpp"
#include "async/queue.hpp"
#include "codecs/video_frame_extractor.hpp"
#include "morvenic_core/datafile/video_array.hpp"
#include "nd/kinds/null_of_type.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvenic_core {

namespace {

[[noreturn]] void not_implemented()
{
    throw std::runtime_error("Not implemented");
}

// The video's information, asked for on a worker of the general queue. Never
// on the caller's thread: readers are called under the container's state
// lock, and an extractor may take the interpreter lock, which a Python
// thread can hold while it waits for that state lock.
async::promise<codecs::video_info> video_info_of(std::string url)
{
    auto ask = [url = std::move(url)] { return codecs::current_video_frame_extractor()->get_info(url); };
    const auto queue = async::general_bg_queue();
    if (!queue) {
        return ask();
    }
    return async::run_on_bg_queue(queue, std::move(ask))
        .then([](async::promise<codecs::video_info> info) { return info; }, async::targets::here());
}

} // namespace

video_datafile_reader::video_datafile_reader(std::shared_ptr<storage::reader> storage, std::string path,
                                             std::uint64_t bytes, nd::type element_type, std::uint8_t compression,
                                             std::uint32_t rows, std::shared_ptr<int> usage)
    : storage_(std::move(storage))
    , path_(std::move(path))
    , bytes_(bytes)
    , element_type_(std::move(element_type))
    , compression_(compression)
    , rows_(rows)
    , usage_(std::move(usage))
{
}

async::promise<nd::array> video_datafile_reader::value(std::int32_t)
{
    return all_values();
}

async::promise<nd::array> video_datafile_reader::range_values(std::int32_t, std::int32_t)
{
    return all_values();
}

async::promise<nd::array> video_datafile_reader::all_values()
{
    if (bytes_ == 0) {
        return async::make_fulfilled_promise(nd::make_null_array(element_type_));
    }
    // The continuations own the reader: each array made keeps it alive.
    auto self = std::static_pointer_cast<video_datafile_reader>(shared_from_this());
    return storage_->sign_url(path_).then(
        [self](std::string url) {
            return video_info_of(url).then(
                [self, url](codecs::video_info info) { return impl::make_video_array(self, url, info, self->usage_); },
                async::targets::here());
        },
        async::targets::here());
}

async::promise<nd::array> video_datafile_reader::shape(std::int32_t)
{
    return all_shapes();
}

async::promise<nd::array> video_datafile_reader::range_shapes(std::int32_t, std::int32_t)
{
    not_implemented();
}

async::promise<nd::array> video_datafile_reader::all_shapes()
{
    not_implemented();
}

async::promise<nd::array> video_datafile_reader::bytes(std::int32_t)
{
    not_implemented();
}

async::promise<nd::array> video_datafile_reader::range_bytes(std::int32_t, std::int32_t)
{
    not_implemented();
}

async::promise<nd::array> video_datafile_reader::all_bytes()
{
    not_implemented();
}

} // namespace morvenic_core
