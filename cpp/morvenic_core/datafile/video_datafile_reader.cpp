#include "morvenic_core/datafile/video_datafile_reader.hpp"

#include <stdexcept>
#include <utility>

#include "async/chained_promise.hpp"
#include "codecs/video_frame_extractor.hpp"
#include "morvenic_core/datafile/video_array.hpp"
#include "nd/null_of_type.hpp"
#include "storage/reader.hpp"

namespace morvenic_core {

namespace {

[[noreturn]] void not_implemented()
{
    throw std::runtime_error("Not implemented");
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
            auto extractor = codecs::current_video_frame_extractor();
            return extractor->get_info(url).then(
                [self, url](codecs::video_info info) {
                    return impl::make_video_array(self, url, info, self->usage_);
                },
                async::continuation_target::any_thread());
        },
        async::continuation_target::any_thread());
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
