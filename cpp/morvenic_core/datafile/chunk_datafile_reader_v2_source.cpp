#include "morvenic_core/datafile/chunk_datafile_reader_v2_source.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "async/map_failure.hpp"
#include "base/bounded_read.hpp"
#include "base/map_file.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_header.hpp"
#include "morvenic_core/datafile/datafile_removed.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/files/serialize.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/local/open_file_cache.hpp"

namespace morvenic_core::impl {

namespace {

storage::fetch_options read_options()
{
    storage::fetch_options options;
    options.priority = v2_read_priority;
    return options;
}

// start + length, refused when either is negative or the sum passes the
// signed 64-bit range.
std::int64_t range_end(std::int64_t start, std::int64_t length)
{
    std::int64_t end = 0;
    if (start < 0 || length < 0 || __builtin_add_overflow(start, length, &end)) {
        throw exception(fmt::format("The byte range of {} bytes at offset {} cannot be read", length, start));
    }
    return end;
}

} // namespace

void check_row_range(std::int64_t start, std::int64_t end, std::uint64_t rows)
{
    if (start < 0 || end < start || static_cast<std::uint64_t>(end) > rows) {
        throw exception(fmt::format("Rows [{}, {}) are outside the {} rows of the datafile", start, end, rows));
    }
}

void check_row(std::int64_t row, std::uint64_t rows)
{
    if (row < 0 || static_cast<std::uint64_t>(row) >= rows) {
        throw exception(fmt::format("Row {} is outside the {} rows of the datafile", row, rows));
    }
}

template <typename Read>
auto v2_datafile_source::stored(Read&& read) const
{
    // A store may refuse a missing object at the call or fail the read later.
    try {
        return async::map_failure(
            read(), [path = path_](std::exception_ptr error) { return name_removed_datafile(std::move(error), path); });
    } catch (...) {
        std::rethrow_exception(name_removed_datafile(std::current_exception(), path_));
    }
}

v2_datafile_source::v2_datafile_source(std::shared_ptr<storage::reader> storage, std::string path, std::uint64_t bytes,
                                       std::int64_t header_size, std::int64_t file_offset, std::int64_t file_length)
    : storage_(std::move(storage))
    , path_(std::move(path))
    , bytes_(bytes)
    , header_size_(header_size)
    , file_offset_(file_offset)
    , file_length_(file_length)
{
}

std::uint64_t v2_datafile_source::datafile_length() const noexcept
{
    return file_length_ >= 1 ? static_cast<std::uint64_t>(file_length_) : bytes_;
}

async::promise<base::read_buffer> v2_datafile_source::read(std::int64_t start, std::int64_t end) const
{
    if (start < 0 || end < start) {
        throw exception(fmt::format("The byte range [{}, {}) cannot be read", start, end));
    }
    if (end == start) {
        // (0, 0) would ask for the whole object.
        return async::make_fulfilled_promise(base::read_buffer());
    }
    const auto wanted = static_cast<std::uint64_t>(end - start);
    return stored([&] {
               return storage_->get(path_, {start, end}, read_options());
           })
        .then(
            [path = path_, start, wanted](base::read_buffer&& bytes) {
                if (bytes.size() != wanted) {
                    throw format::truncated_buffer(fmt::format("datafile {} supplied {} of {} bytes at offset {}", path,
                                                               bytes.size(), wanted, start));
                }
                return std::move(bytes);
            },
            async::continuation_target::any_thread());
}

async::promise<void> v2_datafile_source::read_into(std::span<std::uint8_t> destination, std::int64_t start,
                                                   std::int64_t end, std::shared_ptr<const void> owner) const
{
    if (start < 0 || end < start) {
        throw exception(fmt::format("The byte range [{}, {}) cannot be read", start, end));
    }
    if (destination.size() < static_cast<std::uint64_t>(end - start)) {
        throw exception(fmt::format("A block of {} bytes cannot hold the {} bytes at offset {}", destination.size(),
                                    end - start, start));
    }
    if (end == start) {
        return async::make_fulfilled_void();
    }
    auto options = read_options();
    options.destination_owner = std::move(owner);
    return stored([&] {
        return storage_->download_into(path_, destination.first(static_cast<std::size_t>(end - start)), {start, end},
                                       std::move(options));
    });
}

async::promise<nd::array> v2_datafile_source::start_whole_load(std::shared_ptr<const void> owner)
{
    // A byte range of a larger object must arrive whole; a whole object is
    // as long as storage says.
    // A whole local datafile is read as a view of the shared mapping of it
    // that row reads copy out of, rather than as a copy beside it.
    auto whole_options = read_options();
    whole_options.memory_policy = storage::fetch_options::shared_mapping_policy;
    async::promise<base::read_buffer> bytes =
        file_length_ >= 1 ? read(file_offset_, range_end(file_offset_, file_length_))
                          : stored([&] { return storage_->get(path_, storage::whole_object, whole_options); });
    return std::move(bytes).then(
        [this, owner = std::move(owner), round = storage::file_check_round()](base::read_buffer&& stored) {
            auto whole = nd::deserialize_array(stored);
            // The header was read from the bytes: a view of a file cut
            // meanwhile may have given zeros for it.
            base::require_unchanged(stored);
            std::lock_guard lock(whole_bytes_mutex_);
            whole_bytes_ = base::read_buffer(nullptr, 0, stored.owner());
            whole_bytes_checked_round_ = round;
            return whole;
        },
        async::continuation_target::any_thread());
}

async::promise<base::read_buffer> v2_datafile_source::header_bytes() const
{
    if (header_size_ < 1) {
        throw exception(fmt::format("The datafile {} records a header of {} bytes", path_, header_size_));
    }
    return read(file_offset_, range_end(file_offset_, header_size_));
}

bool v2_datafile_source::header_requested() const
{
    std::lock_guard lock(header_mutex_);
    return header_load_.has_value();
}

async::promise<void> v2_datafile_source::start_header_load(std::shared_ptr<const void> owner)
{
    return header_bytes().then(
        [this, owner = std::move(owner)](base::read_buffer&& bytes) {
            header_ = parse_v2_header(bytes.span(), datafile_length());
        },
        async::continuation_target::any_thread());
}

async::promise<nd::array> v2_datafile_source::whole(std::shared_ptr<const void> owner)
{
    return guarded([&] {
        async::shared_promise<nd::array> load;
        {
            std::lock_guard lock(whole_mutex_);
            // A load that failed (or was cancelled) is not kept: this
            // call loads again, while the waiters of that load got its end.
            // Neither is one whose mapped file was cut or written again
            // since: the file is read again as it is now.
            if (!whole_ || whole_->ended_without_value() || !whole_bytes_unchanged()) {
                async::promise<nd::array> started;
                try {
                    started = start_whole_load(std::move(owner));
                } catch (...) {
                    started = current_failure<nd::array>();
                }
                whole_ = async::shared_promise<nd::array>(std::move(started));
            }
            load = *whole_;
        }
        return load.get_promise();
    });
}

bool v2_datafile_source::whole_bytes_unchanged()
{
    std::lock_guard lock(whole_bytes_mutex_);
    // The file's status is asked once per round of file checks (a dataset
    // opened, a loop started), as the shared descriptors' are; in between,
    // only whether a page of the mapping faulted, which asks nothing of the
    // file system: row reads call this once a row.
    const auto round = storage::file_check_round();
    const bool unchanged = round == whole_bytes_checked_round_ ? !base::mapping_damaged(whole_bytes_)
                                                               : base::mapping_unchanged(whole_bytes_);
    if (unchanged) {
        whole_bytes_checked_round_ = round;
        return true;
    }
    whole_bytes_ = {};
    return false;
}

async::promise<void> v2_datafile_source::header(std::shared_ptr<const void> owner)
{
    return guarded([&] {
        async::shared_promise<void> load;
        {
            std::lock_guard lock(header_mutex_);
            // A load that failed (or was cancelled) is not kept: this
            // call loads again, while the waiters of that load got its end.
            if (!header_load_ || header_load_->ended_without_value()) {
                async::promise<void> started;
                try {
                    started = start_header_load(std::move(owner));
                } catch (...) {
                    started = current_failure<void>();
                }
                header_load_ = async::shared_promise<void>(std::move(started));
            }
            load = *header_load_;
        }
        return load.get_promise();
    });
}

} // namespace morvenic_core::impl
