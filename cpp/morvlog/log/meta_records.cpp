/*
 * Lists the meta branch's commit files, leaves out those a range file covers, and downloads the
 * rest at once. One failed download fails the whole read.
 */
#include "morvlog/log/meta_records.hpp"

#include <string>
#include <utility>

#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"

namespace morvlog::impl {

async::promise<meta_records> read_meta_records(std::shared_ptr<storage::reader> reader)
{
    return ::morvlog::list_commit_files(reader, std::string(meta_branch_id))
        .then(
            [reader](std::vector<commit_file> all) {
                // Covered files go before the reads start, so their bytes are not fetched.
                auto listed = drop_covered_files(std::move(all));
                std::vector<async::promise<base::read_buffer>> reads;
                reads.reserve(listed.size());
                for (const auto& f : listed) {
                    reads.push_back(::morvlog::download_commit_file(reader, f));
                }
                return async::when_all(std::move(reads))
                    .then(
                        [listed = std::move(listed)](std::vector<base::read_buffer> files) mutable {
                            // `listed` and `files` are paired by index, so neither may be
                            // reordered or filtered alone after the reads are started.
                            return meta_records{std::move(listed), std::move(files)};
                        },
                        async::targets::here());
            },
            async::targets::here());
}

} // namespace morvlog::impl
