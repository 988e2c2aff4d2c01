#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "morvlog/branch.hpp"
#include "morvlog/commit.hpp"
#include "morvlog/operation.hpp"
#include "storage/reader.hpp"
#include "storage/writer.hpp"

namespace morvlog {

// The storage access of a log: the writer (empty for a read-only log) and
// the reader of the dataset root.
struct commit_files_manager {
    std::shared_ptr<storage::writer> writer;
    std::shared_ptr<storage::reader> reader;
};

// The commit files that make up one version of a branch, in commit order.
// The commits carry their files, stems and version ids; their operations are
// read by the build.
struct raw_snapshot {
    std::weak_ptr<branch> owner;
    std::string version;
    std::vector<std::shared_ptr<commit>> commits;
    // Entries whose place is not settled yet.
    std::vector<commit_file> pending;
};

// A branch's state at a version: its commits with their operations.
struct snapshot {
    std::shared_ptr<branch> owner;
    // The version id of the last commit, or the empty-log id.
    std::string version;
    std::vector<std::shared_ptr<const commit>> commits;
};

namespace impl {
// Lists the branch and cuts it at `version` (a commit stem or version id;
// empty: the current state). `version_not_found_exception` for a version
// that names no commit; `log_notexists_exception` for a meta branch without
// commit files. The current state is kept as the branch's cached raw
// snapshot.
async::promise<std::shared_ptr<raw_snapshot>> load_raw_snapshot(std::shared_ptr<commit_files_manager> manager,
                                                                std::shared_ptr<branch> owner,
                                                                std::optional<std::string> version);
// The display location of a provider: its "original_url" option, else its URL.
std::string display_location(const storage::provider_base& provider);
} // namespace impl

// Downloads and parses the commit files of a raw snapshot.
class snapshot_builder : public std::enable_shared_from_this<snapshot_builder> {
public:
    snapshot_builder(std::shared_ptr<commit_files_manager> manager, std::shared_ptr<const operation_registry> registry);

    static async::promise<std::shared_ptr<snapshot>> build(std::shared_ptr<commit_files_manager> manager,
                                                           std::shared_ptr<raw_snapshot> raw);

    async::promise<std::shared_ptr<snapshot>> run(std::shared_ptr<raw_snapshot> raw);

private:
    std::shared_ptr<commit_files_manager> manager_;
    std::shared_ptr<const operation_registry> registry_;
    std::shared_ptr<raw_snapshot> raw_;
};

// Reads one stored commit file into a commit (header fields and operations).
std::shared_ptr<commit> read_commit(const commit& listed, const base::read_buffer& stored,
                                    const operation_registry* registry);

} // namespace morvlog
