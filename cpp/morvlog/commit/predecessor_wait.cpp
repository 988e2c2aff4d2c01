#include "morvlog/commit/predecessor_wait.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "async/retryable_promise.hpp"
#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/abandoned_commits.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"

namespace morvlog::impl {

namespace {

constexpr const char* waiting_text = "waiting for predecessor commits";

using async::targets::here;

bool retry_every_error(const std::exception_ptr&)
{
    return true;
}

} // namespace

bool predecessors_present(std::span<const commit_file> files, std::uint32_t base)
{
    return !files.empty() && missing_predecessors(files, base).empty();
}

bool installed_predecessors_present(const branch& owner, std::uint32_t base)
{
    const auto installed = owner.cached_raw_snapshot();
    if (!installed || installed->commits.empty() || !installed->commits.back()->file) {
        return false;
    }
    // The reading of `predecessors_present`, over the installed files where
    // they are: every id above the highest settling file below `base`, and
    // below `base`, has a file.
    const auto marks = id_marks_of(*installed);
    if (std::uint64_t(base) > std::uint64_t(marks.highest) + 1) {
        // The ids past the highest file have none.
        return false;
    }
    if (base == marks.highest + 1) {
        // Every file lies below `base`: the highest settling one is the
        // marks' own, and the files of the ids after it follow one another
        // up to the highest.
        return std::uint64_t(marks.highest_settling) + 1 >= marks.dense_from;
    }
    const auto& commits = installed->commits;
    std::uint32_t settled = 0;
    for (const auto& c : commits) {
        if (c->file && settles_below(c->file->kind())) {
            if (const auto id = c->file->commit_id(); id < base) {
                settled = std::max(settled, id);
            }
        }
    }
    if (std::uint64_t(settled) + 1 >= base) {
        return true;
    }
    const std::uint64_t wanted = std::uint64_t(base) - settled - 1;
    if (wanted > commits.size()) {
        return false;
    }
    std::vector<bool> seen(wanted, false);
    std::uint64_t found = 0;
    for (const auto& c : commits) {
        if (!c->file) {
            continue;
        }
        const auto id = c->file->commit_id();
        if (id > settled && id < base && !seen[id - settled - 1]) {
            seen[id - settled - 1] = true;
            ++found;
        }
    }
    return found == wanted;
}

namespace {

// Lists the ids from `from` (every lower one has a file already) up to
// `base` until each has a file or is settled by a range file among them.
async::promise<void> wait_listing_from(std::shared_ptr<commit_files_manager> manager, std::string branch_id,
                                       std::uint32_t from, std::uint32_t base)
{
    async::retry_policy policy;
    policy.max_attempts = std::numeric_limits<std::int32_t>::max();
    policy.deadline_ms = predecessor_wait_ms;
    policy.deadline_enforced = true;
    policy.initial_delay_ms = 20;
    policy.max_delay_ms = 250;
    policy.jitter = 1.0;
    policy.is_retryable = retry_every_error;
    auto attempt = [manager, branch_id, from, base] {
        return list_commit_files(manager->reader, branch_id, from, base)
            .then(
                [from, base](std::vector<commit_file> files) {
                    if (files.empty()) {
                        throw exception(waiting_text);
                    }
                    const auto missing = missing_predecessors(files, base);
                    if (std::any_of(missing.begin(), missing.end(), [from](std::uint32_t id) { return id >= from; })) {
                        throw exception(waiting_text);
                    }
                },
                here());
    };
    auto [handle, result] = async::make_promise_handle<void>();
    async::make_retryable_promise(std::move(attempt), std::move(policy))
        .then(
            [handle, manager, branch_id, base](async::result<void>&& r) {
                if (!r.has_exception()) {
                    handle.set_value();
                    return;
                }
                base::log_warning("morvenic",
                                  "Finalizer for branch '{}' base {}: predecessor commits did not materialize "
                                  "within {} ms; proceeding with possibly-stale snapshot.",
                                  branch_id, base, predecessor_wait_ms);
                // The ids still missing were claimed by writers that failed
                // or died; their markers spare every later commit this wait.
                mark_abandoned_predecessors(manager, branch_id, base)
                    .then([handle](async::result<void>&&) { handle.set_value(); }, here());
            },
            here());
    return std::move(result);
}

// The most ids a wait looks up by name before it lists the folder instead.
constexpr std::uint32_t looked_up_ids = 4;

// Whether every id in [from, base) has a commit file under one of the names
// commits are stored under (kind `c` or `m`, client 0, plain or compressed;
// an abandoned marker takes the plain `c` name). A local folder is read
// whole by any listing of it, while these few names are looked up alone;
// a look-up that fails counts as no file, and the wait lists the folder.
async::promise<bool> commit_names_stored(const std::shared_ptr<storage::reader>& reader, const std::string& branch_id,
                                         std::uint32_t from, std::uint32_t base)
{
    std::vector<async::promise<bool>> found;
    for (std::uint32_t id = from; id < base; ++id) {
        std::vector<async::promise<bool>> names;
        for (const char kind : {'c', 'm'}) {
            const auto path = commit_file::make(branch_id, id, 0, kind).path;
            names.push_back(reader->exists(path));
            names.push_back(reader->exists(path + ".lz4"));
        }
        found.push_back(async::when_all(std::move(names))
                            .then(
                                [](std::vector<bool> stored) {
                                    return std::find(stored.begin(), stored.end(), true) != stored.end();
                                },
                                here()));
    }
    auto [handle, result] = async::make_promise_handle<bool>();
    async::when_all(std::move(found))
        .then(
            [handle](async::result<std::vector<bool>>&& r) {
                handle.set_value(r.has_value() &&
                                 std::find(r.value().begin(), r.value().end(), false) == r.value().end());
            },
            here());
    return std::move(result);
}

} // namespace

async::promise<void> wait_for_predecessors(std::shared_ptr<commit_files_manager> manager,
                                           const std::shared_ptr<branch>& owner, std::uint32_t base)
{
    if (base < 2 || installed_predecessors_present(*owner, base)) {
        return async::make_fulfilled_void();
    }
    // The ids the installed state holds a file for stay settled: only those
    // from its lowest missing one on are listed, not the whole branch.
    std::uint32_t from = 1;
    if (const auto installed = owner->cached_raw_snapshot()) {
        from = static_cast<std::uint32_t>(std::min<std::uint64_t>(lowest_unlisted_id(*installed), base - 1));
    }
    if (is_local_folder(manager->reader->url()) && base - from <= looked_up_ids) {
        return commit_names_stored(manager->reader, owner->id(), from, base)
            .then(
                [manager, branch_id = owner->id(), from, base](bool stored) {
                    if (stored) {
                        return async::make_fulfilled_void();
                    }
                    return wait_listing_from(manager, branch_id, from, base);
                },
                here());
    }
    return wait_listing_from(std::move(manager), owner->id(), from, base);
}

async::promise<void> wait_for_predecessors(std::shared_ptr<commit_files_manager> manager, std::string branch_id,
                                           std::uint32_t base)
{
    if (base < 2) {
        return async::make_fulfilled_void();
    }
    return wait_listing_from(std::move(manager), std::move(branch_id), 1, base);
}

} // namespace morvlog::impl
