#include "morvenic_core/datafile/datafile_writer.hpp"

#include <exception>

#include "base/read_buffer.hpp"
#include "morvenic_core/datafile/datafile_naming.hpp"
#include "storage/writer.hpp"

namespace morvenic_core {

datafile_writer::datafile_writer(std::shared_ptr<storage::writer> storage, std::string path_prefix)
    : storage_(std::move(storage))
    , path_prefix_(std::move(path_prefix))
{
}

datafile_writer::~datafile_writer() = default;

std::string datafile_writer::new_datafile_path()
{
    return path_prefix_ + random_datafile_name({});
}

async::promise<datafile_header> datafile_writer::write(nd::array rows)
{
    std::shared_ptr<datafile_writer> self = shared_from_this();
    auto store = [self](serialized_datafile&& serialized) -> async::promise<datafile_header> {
        nd::header_info info = std::move(serialized.second);
        try {
            const std::string path = self->new_datafile_path();
            auto put = self->storage_->put(path, base::read_buffer::adopt(std::move(serialized.first)));
            return std::move(put).then(
                [self, info = std::move(info)](storage::resource_meta&& meta) mutable {
                    return datafile_header{std::move(meta), std::move(info)};
                },
                async::continuation_target::any_thread());
        } catch (...) {
            return async::make_error_promise<datafile_header>(std::current_exception());
        }
    };
    return serialize(std::move(rows)).then(std::move(store), async::continuation_target::any_thread());
}

} // namespace morvenic_core
