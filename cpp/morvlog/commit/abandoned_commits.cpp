#include "morvlog/commit/abandoned_commits.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <utility>

#include "async/exception.hpp"
#include "async/when_all.hpp"
#include "base/exception.hpp"
#include "base/logger.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/commit_writer.hpp"
#include "morvlog/log/listing.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace morvlog::impl {

namespace {

using async::targets::here;

// Each round needs a marker to appear under the id it just claimed, which
// takes a successor's full predecessor wait; a few rounds already mean that
// the storage is far too slow for this claimant to commit at all.
constexpr int marker_rounds = 8;

bool is_key_already_exists(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const storage::storage_key_already_exists&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The first commit of the meta branch tells that a log exists; a marker must
// never create it.
bool may_mark(std::string_view branch_id, std::uint32_t id) noexcept
{
    return id >= 1 && !(id == 1 && branch_id == meta_branch_id);
}

// Whether the stored bytes are an abandoned marker: a header with the
// marker's message and no operation.
bool holds_marker(const std::string& path, const base::read_buffer& stored)
{
    try {
        const auto plain = decode_stored_commit(path, stored);
        const auto lines = split_commit_lines(path, plain);
        commit c;
        parse_commit_lines(c, lines, nullptr);
        return c.operations.empty() && c.message == abandoned_commit_message;
    } catch (const std::exception&) {
        return false;
    }
}

struct claim_loop {
    std::function<async::promise<std::uint32_t>()> claim;
    claimed_writer write_claimed;
    std::shared_ptr<commit_files_manager> manager;
    std::string branch_id;
    async::handle_base<commit_file> handle;
    std::shared_ptr<std::atomic<bool>> refused;
};

void run_round(std::shared_ptr<claim_loop> loop, int round);

// A file stored late: unless a marker took its id meanwhile it stands; with
// a marker beside it, it is removed and the commit starts over.
void check_late_file(const std::shared_ptr<claim_loop>& loop, int round, commit_file written)
{
    const auto id = written.commit_id();
    const auto marker = abandoned_marker_path(loop->branch_id, id);
    list_commit_files(loop->manager->reader, loop->branch_id, id, id + 1)
        .then(
            [loop, round, written, marker](async::result<std::vector<commit_file>>&& listed) {
                if (!listed.has_value()) {
                    // Nothing tells that a marker exists; the file stands.
                    loop->handle.set_value(written);
                    return;
                }
                const auto& files = listed.value();
                // The last round keeps what it wrote rather than end without a commit.
                const bool taken =
                    round + 1 < marker_rounds && written.path != marker &&
                    std::any_of(files.begin(), files.end(), [&](const commit_file& f) { return f.path == marker; });
                if (!taken) {
                    loop->handle.set_value(written);
                    return;
                }
                base::log_warning("morvenic",
                                  "Commit {} of branch {} was marked as abandoned while it was written; "
                                  "committing it again under a new id",
                                  written.commit_id(), loop->branch_id);
                loop->manager->writer->remove(written.path)
                    .then(
                        [loop, round, written](async::result<bool>&& removed) {
                            if (!removed.has_value() || !removed.value()) {
                                // The file could not be taken back: it stays, and with it the commit.
                                loop->handle.set_value(written);
                                return;
                            }
                            run_round(loop, round + 1);
                        },
                        here());
            },
            here());
}

// After a failed write of the commit file of `id`: the write may have stored
// the file after all (a reply lost on its way), and a marker beside it would
// be a second commit of the same id; the id is listed first, once (see
// `list_stored_commit_files_once`). With no file
// under it, the marker of a refused commit settles the id at once, as one
// that was never a version: the caller was told that the commit failed, and
// the next commit of the branch does not wait for it. When the listing
// fails, the id is left to the successors' wait.
void mark_unless_stored(const std::shared_ptr<claim_loop>& loop, std::uint32_t id, std::exception_ptr error)
{
    list_stored_commit_files_once(loop->manager->reader, loop->branch_id, id, id + 1)
        .then(
            [loop, id, error](async::result<std::vector<commit_file>>&& listed) {
                if (!listed.has_value() || !listed.value().empty()) {
                    loop->handle.set_exception(error);
                    return;
                }
                mark_abandoned(loop->manager, loop->branch_id, id, true)
                    .then([loop, error](async::result<void>&&) { loop->handle.set_exception(error); }, here());
            },
            here());
}

// After the claim of `id`: the write and what its outcome asks for.
void write_round(const std::shared_ptr<claim_loop>& loop, int round, std::chrono::steady_clock::time_point started,
                 std::uint32_t id)
{
    exit_after_claim_if_asked();
    auto writing = std::make_shared<std::atomic<bool>>(false);
    auto attempt = [&]() -> async::promise<commit_file> {
        try {
            return loop->write_claimed(id, writing);
        } catch (...) {
            return async::make_error_promise<commit_file>(std::current_exception());
        }
    }();
    std::move(attempt).then(
        [loop, round, started, id, writing](async::result<commit_file>&& outcome) {
            if (outcome.has_value()) {
                auto written = std::move(outcome.value());
                if (std::chrono::steady_clock::now() - started < marker_free_write_time) {
                    loop->handle.set_value(std::move(written));
                } else {
                    check_late_file(loop, round, std::move(written));
                }
                return;
            }
            auto error =
                outcome.has_exception() ? outcome.exception() : std::make_exception_ptr(async::operation_cancelled());
            if (writing->load() && round + 1 < marker_rounds && is_key_already_exists(error)) {
                // The name of a freshly claimed id is taken: by a marker, the
                // commit starts over; by anything else (a counter that fell
                // behind its files), the commit fails and nothing is replaced.
                const auto marker = abandoned_marker_path(loop->branch_id, id);
                loop->manager->reader->get(marker, storage::whole_object, {})
                    .then(
                        [loop, round, error, marker](async::result<base::read_buffer>&& stored) {
                            if (stored.has_value() && holds_marker(marker, stored.value())) {
                                run_round(loop, round + 1);
                            } else {
                                loop->handle.set_exception(error);
                            }
                        },
                        here());
                return;
            }
            if (writing->load()) {
                // A cancelled write may still be running on its queue, and
                // under another name than the marker's (a small commit's):
                // only a write that ended with its error is settled here.
                if (outcome.has_exception()) {
                    mark_unless_stored(loop, id, std::move(error));
                } else {
                    loop->handle.set_exception(std::move(error));
                }
                return;
            }
            // The commit failed before its file was written: its id is
            // settled at once instead of after a successor's wait.
            const bool cancelled = !outcome.has_exception();
            mark_abandoned(loop->manager, loop->branch_id, id, loop->refused && loop->refused->load())
                .then(
                    [loop, error, cancelled](async::result<void>&&) {
                        if (cancelled) {
                            loop->handle.cancel();
                        } else {
                            loop->handle.set_exception(error);
                        }
                    },
                    here());
        },
        here());
}

void run_round(std::shared_ptr<claim_loop> loop, int round)
{
    const auto started = std::chrono::steady_clock::now();
    auto claimed = [&]() -> async::promise<std::uint32_t> {
        try {
            return loop->claim();
        } catch (...) {
            return async::make_error_promise<std::uint32_t>(std::current_exception());
        }
    }();
    std::move(claimed).then(
        [loop, round, started](async::result<std::uint32_t>&& id) {
            if (id.has_value()) {
                write_round(loop, round, started, id.value());
            } else if (id.has_exception()) {
                loop->handle.set_exception(id.exception());
            } else {
                loop->handle.cancel();
            }
        },
        here());
}

// The marker's bytes: the header of an empty commit with the marker's
// message, and for a refused commit the reason member.
std::string marker_bytes(bool refused)
{
    if (!refused) {
        return serialize_commit({}, std::string(abandoned_commit_message), current_client_seconds());
    }
    auto header = icm::json::object({{"release", icm::json(current_release)},
                                     {"clientTimestamp", icm::json(current_client_seconds())},
                                     {"message", icm::json(abandoned_commit_message)},
                                     {abandoned_reason_key, icm::json(refused_reason)}});
    return icm::json::object({{"commit", std::move(header)}}).dump() + "\n";
}

async::promise<void> write_marker(const std::shared_ptr<commit_files_manager>& manager, const std::string& branch_id,
                                  std::uint32_t id, bool refused)
{
    const auto bytes = marker_bytes(refused);
    auto [handle, result] = async::make_promise_handle<void>();
    write_commit_file(bytes, abandoned_marker_path(branch_id, id), manager->writer)
        .then(
            [branch_id, id, handle, refused](async::result<commit_file>&& written) {
                if (written.has_value() && refused) {
                    base::log_debug("morvenic",
                                    "Commit {} of branch {} was refused or failed after its claim; "
                                    "marked as abandoned",
                                    id, branch_id);
                } else if (written.has_value()) {
                    base::log_warning("morvenic",
                                      "Commit {} of branch {} was claimed but never written; "
                                      "marked as abandoned",
                                      id, branch_id);
                } else if (written.has_exception() && !is_key_already_exists(written.exception())) {
                    base::log_warning("morvenic", "Could not mark commit {} of branch {} as abandoned: {}", id,
                                      branch_id, base::exception_text(written.exception(), "unknown error"));
                }
                // A file already under the marker's name fills the hole as well.
                handle.set_value();
            },
            here());
    return std::move(result);
}

} // namespace

bool settles_below(char kind) noexcept
{
    return compaction_level(kind) >= 0 || kind == 'u';
}

std::string abandoned_marker_path(std::string_view branch_id, std::uint32_t id)
{
    return commit_file::make(branch_id, id, 0, 'c').path;
}

std::vector<std::uint32_t> missing_predecessors(std::span<const commit_file> files, std::uint32_t base)
{
    std::uint32_t settled = 0;
    for (const auto& f : files) {
        if (settles_below(f.kind()) && f.commit_id() < base) {
            settled = std::max(settled, f.commit_id());
        }
    }
    std::vector<std::uint32_t> present;
    present.reserve(files.size());
    for (const auto& f : files) {
        const auto id = f.commit_id();
        if (id > settled && id < base) {
            present.push_back(id);
        }
    }
    std::sort(present.begin(), present.end());
    std::vector<std::uint32_t> missing;
    auto next = present.begin();
    for (std::uint64_t id = std::uint64_t(settled) + 1; id < base; ++id) {
        while (next != present.end() && *next < id) {
            ++next;
        }
        if (next == present.end() || *next != id) {
            missing.push_back(static_cast<std::uint32_t>(id));
        }
    }
    return missing;
}

async::promise<void> mark_abandoned(std::shared_ptr<commit_files_manager> manager, std::string branch_id,
                                    std::uint32_t id, bool refused)
{
    if (!manager || !manager->writer || !may_mark(branch_id, id)) {
        return async::make_fulfilled_void();
    }
    try {
        return write_marker(manager, branch_id, id, refused);
    } catch (const std::exception& e) {
        base::log_warning("morvenic", "Could not mark commit {} of branch {} as abandoned: {}", id, branch_id,
                          e.what());
        return async::make_fulfilled_void();
    }
}

async::promise<void> mark_abandoned_predecessors(std::shared_ptr<commit_files_manager> manager, std::string branch_id,
                                                 std::uint32_t base)
{
    if (!manager || !manager->writer || base < 2) {
        return async::make_fulfilled_void();
    }
    auto [handle, result] = async::make_promise_handle<void>();
    list_commit_files(manager->reader, branch_id, 1, base)
        .then(
            [manager, branch_id, base, handle](async::result<std::vector<commit_file>>&& listed) {
                if (!listed.has_value()) {
                    handle.set_value();
                    return;
                }
                std::vector<async::promise<void>> writes;
                for (const auto id : missing_predecessors(listed.value(), base)) {
                    writes.push_back(mark_abandoned(manager, branch_id, id));
                }
                async::when_all(std::move(writes))
                    .then([handle](async::result<void>&&) { handle.set_value(); }, here());
            },
            here());
    return std::move(result);
}

async::promise<commit_file> write_unabandoned(std::function<async::promise<std::uint32_t>()> claim,
                                              claimed_writer write_claimed,
                                              std::shared_ptr<commit_files_manager> manager, std::string branch_id,
                                              std::shared_ptr<std::atomic<bool>> refused)
{
    auto [handle, result] = async::make_promise_handle<commit_file>();
    auto loop = std::make_shared<claim_loop>(claim_loop{std::move(claim), std::move(write_claimed), std::move(manager),
                                                        std::move(branch_id), handle, std::move(refused)});
    run_round(std::move(loop), 0);
    return std::move(result);
}

void exit_after_claim_if_asked()
{
    static const long exit_at = [] {
        const char* value = std::getenv("MORVENIC_TEST_EXIT_AFTER_CLAIM");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static std::atomic<long> claims{0};
    if (exit_at >= 1 && ++claims == exit_at) {
        std::_Exit(77);
    }
}

} // namespace morvlog::impl
