/*
 * Reports damaged write-ahead-log entries and moves their files out of the log under another name.
 * Every entry is reported before its move starts; the moves do not wait for one another and are
 * joined into one promise.
 */
#include "morvenic/wal/wal_damage.hpp"

#include <utility>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/integrity_report.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic::impl {

std::string damaged_wal_path(std::string_view path)
{
    return std::string(path) + ".damaged";
}

void report_damaged_wal_entry(data_container_base& container, std::uint32_t writer_id, std::uint64_t sequence,
                              std::string_view reason)
{
    auto message = fmt::format("WAL entry {} of writer {:08x} is damaged; its rows are left out", sequence, writer_id);
    const bool added =
        container.add_integrity_issue_once({integrity_issue::error, "damaged_wal_entry", message, std::string(reason)});
    // The container tells whether the issue was new, which keeps repeated reads of the same entry
    // from filling the log.
    if (added) {
        base::log_warning("morvenic", "{}: {}", message, reason);
    }
}

async::promise<void> set_aside_damaged_wal_entries(const std::shared_ptr<data_container_base>& container,
                                                   std::vector<damaged_wal_file> damaged)
{
    std::vector<async::promise<void>> moves;
    moves.reserve(damaged.size());
    auto writer = container->dataset_writer();
    for (auto& file : damaged) {
        report_damaged_wal_entry(*container, file.writer_id, file.sequence, file.reason);
        // Without a writer the entry is reported and its file stays where it is.
        if (!writer) {
            continue;
        }
        // The removal is chained to the write, so an interruption between the two leaves both
        // names rather than neither. The captured `writer` stays alive until then.
        moves.push_back(writer->put(damaged_wal_path(file.path), std::move(file.stored))
                            .then([writer, path = file.path](storage::resource_meta) { return writer->remove(path); },
                                  async::continuation_target::any_thread())
                            .then([](bool) {}, async::continuation_target::any_thread()));
    }
    return async::when_all(std::move(moves));
}

} // namespace morvenic::impl
