/*
 * Writes one batch of column values as a single entry file in a container's write-ahead log folder
 * and records it on the container once storage has taken it. The public function tests for a null
 * container and posts the work to the main queue, where `publish_step` makes its refusals, brings
 * the values to one dtype and has the columns checked. Only after that check does it take a
 * sequence number, encode the entry and write it. The rows travel in two forms, as published and
 * as staged by the check, and both end up in the container's record.
 */
#include "morvenic_api/transfer/wal_publish.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "async/post_to_main_queue.hpp"
#include "base/read_buffer.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/wal/wal_entry.hpp"
#include "morvenic/wal/wal_names.hpp"
#include "morvenic/wal/wal_overlay.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "morvenic/wal/wal_published_rows.hpp"
#include "morvenic/wal/wal_rate_tracker.hpp"
#include "morvenic/wal/wal_row_dtype.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic_api {

namespace {

// Rows appended since the last commit live in the current segment; one is
// open from the first finished append until a commit or roll-back closes it.
bool holds_uncommitted_appends(const morvenic::data_container& container)
{
    return container.with_state(
        [&] { return container.row_ids().current_segment() != morvenic::impl::row_id_index::no_segment; });
}

std::uint64_t unix_seconds_now()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which the cast would wrap: -5 would become
    // 18446744073709551611. Such times count as 0.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t first_column_rows(const std::map<std::string, nd::array>& values)
{
    // The map is sorted by name, so with columns "a" and "b" the count comes from "a". The empty
    // case must be caught first, as `begin()` may not be dereferenced there.
    return values.empty() ? 0 : values.begin()->second.size();
}

async::promise<std::uint64_t> publish_step(const std::shared_ptr<morvenic::data_container>& container,
                                           std::map<std::string, nd::array> values, const std::string& trailer)
{
    if (!container->wal_read_enabled()) {
        throw morvenic::exception(wal_flag_required);
    }
    // Recorded after the flag test but before the later ones, so a publish refused for pending
    // appends still counts towards the rate, while one on a handle without the flag does not.
    container->publish_rate_tracker().record(morvenic::impl::steady_clock_ns());
    if (holds_uncommitted_appends(*container)) {
        throw morvenic::exception(wal_mixed_with_appends);
    }
    // Replaced in place before the check, so that the checked columns and the encoded entry come
    // from the same arrays.
    for (auto& [name, value] : values) {
        value = morvenic::impl::rows_in_one_dtype(std::move(value));
    }
    const auto wal = morvenic::impl::wal_path(*container);
    auto writer = container->dataset_writer();
    if (writer == nullptr) {
        throw morvenic::exception("publish_wal_insert needs a dataset opened for writing");
    }
    // Nothing is written until every column's rows are known to fold; the
    // overlay keeps its own form of the rows, the entry keeps them as
    // published, for the fold.
    auto checked = morvenic::impl::published_columns(container, values);
    // The trailer is copied into the lambda because this function holds it only by reference and
    // the check may finish after the caller's copy is gone. The lambda is mutable so that `values`
    // and `readable` can be moved on to the next step.
    return std::move(checked).then(
        [container, wal, writer = std::move(writer), values = std::move(values),
         trailer](morvenic::impl::staged_columns readable) mutable {
            // From here on a failure skips this number in the directory.
            const std::uint64_t sequence = morvenic::impl::take_wal_sequence(wal.directory);
            // Encoding and counting must both come before `values` is moved into the continuation
            // of the write.
            auto bytes = morvenic::impl::encode_wal_entry(wal.writer_id, sequence, values, trailer);
            const std::uint64_t row_count = first_column_rows(values);
            const std::string path =
                wal.directory + "/" + morvenic::impl::wal_entry_file_name(unix_seconds_now(), wal.writer_id, sequence);
            return writer->put(path, base::read_buffer::adopt(std::move(bytes)))
                .then([container, writer_id = wal.writer_id, sequence, row_count, values = std::move(values),
                       readable = std::move(readable)](storage::resource_meta) mutable {
                    // Reached only when the write succeeded, so a failed one leaves no record of
                    // an entry that has no file.
                    morvenic::impl::record_published_wal_entry(
                        *container, {writer_id, sequence, row_count, std::move(values), std::move(readable)});
                    return sequence;
                });
        },
        async::continuation_target::any_thread());
}

} // namespace

async::promise<std::uint64_t> publish_wal_insert(std::shared_ptr<morvenic::data_container> container,
                                                 std::map<std::string, nd::array> values, std::string trailer)
{
    // Thrown directly at the caller, before there is a promise; the other refusals arise inside
    // the posted task.
    if (container == nullptr) {
        throw std::invalid_argument("publish_wal_insert needs a data container");
    }
    return async::post_to_main_queue(
        [container = std::move(container), values = std::move(values), trailer = std::move(trailer)]() mutable {
            return publish_step(container, std::move(values), trailer);
        });
}

} // namespace morvenic_api
