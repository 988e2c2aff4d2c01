#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/log/operation.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog {

// The operations of one commit, filled between begin and commit.
struct transaction {
    using snapshot_callback = std::function<void(const std::shared_ptr<snapshot>&)>;
    using snapshot_check = std::function<async::promise<void>(const std::shared_ptr<snapshot>&)>;

    std::vector<operation_ptr> operations;
    std::optional<std::string> message;
    // With either set the commit is ordered: it waits for the lower ids of
    // the branch and sees the branch's snapshot before it writes.
    std::optional<snapshot_callback> on_snapshot;
    std::optional<snapshot_check> check_snapshot;
    // Runs before every claim of a commit id; its failure fails the commit
    // before an id is claimed (the branch's writer checks that the branch
    // still carries its id here).
    std::optional<std::function<async::promise<void>()>> before_claim;
    // Set by a committer that knows no other writer reaches the log while
    // the commit runs: the commit then extends the branch's installed state
    // even when that holds the branch's virtual first commit alone, which
    // may not come from a listing of the branch.
    bool sole_writer = false;
    // Set with `sole_writer` by a committer that also knows no file was ever
    // stored in the branch (a store it has just made): the first claim of an
    // id then creates the branch's counter without reading it or listing
    // the branch. A counter that is there already, made by an earlier claim
    // of this writer, sends the claim on to the ordinary one.
    bool new_branch = false;
    // Set by a committer whose container nobody else reaches (an unshared
    // container, on a store only it writes to): no rebuild can close the
    // branch's claims meanwhile, so the claim is made once, without the
    // retry loop that waits for closed claims to open again, and its steps
    // run where its work completes instead of on the main queue.
    bool unshared = false;
    // Set by a committer that hands the transaction over while it still
    // makes its operations (while the datafiles they name are written):
    // the commit then claims its id at once, and reads the operations and
    // writes its file only once this settles. A failure of it fails the
    // commit, and its claimed id is marked as abandoned by a commit that
    // was never a version.
    std::optional<async::promise<void>> operations_ready;

    bool is_ordered() const noexcept { return on_snapshot.has_value() || check_snapshot.has_value(); }
};

// Merges commits into one transaction.
using compactor = std::function<async::promise<std::shared_ptr<transaction>>(std::shared_ptr<snapshot>,
                                                                             std::span<const std::shared_ptr<commit>>)>;

// The bytes of a commit being written, and what its records read back as.
struct committed_payload {
    std::optional<commit_file> file;
    std::string bytes;
    // The header's fields and the read-back copies of the operations, one
    // per record (`read_back_operations`): the commit installs its state
    // from them without parsing `bytes` again.
    std::optional<std::string> message;
    std::int64_t client_seconds = 0;
    std::vector<operation_ptr> read_back;
};

} // namespace morvlog
