// Reverting a branch: one marker commit of kind `w` whose 8-hex field names
// the commit the branch goes back to. Loads hide the commits between the two;
// nothing already stored is rewritten or removed.

#include "morvlog/branches/branch_revert.hpp"

#include <string>
#include <utility>

#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/commit_writer.hpp"
#include "morvlog/commit/predecessor_wait.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/morvlog.hpp"

namespace morvlog {

namespace impl {

using async::targets::here;

namespace {

constexpr char revert_kind = 'w';

std::string commit_name(const commit& c)
{
    return c.stem.substr(0, stem_length);
}

} // namespace

std::vector<std::shared_ptr<commit>> live_commits(const raw_snapshot& raw)
{
    std::vector<std::shared_ptr<commit>> live;
    for (const auto& c : raw.commits) {
        if (!c->file || c->file->is_empty_range_marker() || c->file->kind() == revert_kind ||
            raw.covered.count(c->stem) > 0 || raw.reverted.count(c->stem) > 0) {
            continue;
        }
        live.push_back(c);
    }
    return live;
}

std::string checked_revert_message(const raw_snapshot& raw, std::uint32_t target_base,
                                   const std::optional<std::string>& message)
{
    const auto live = live_commits(raw);
    bool found = target_base == 0;
    std::vector<const commit*> newer;
    for (const auto& c : live) {
        const auto id = c->file->commit_id();
        found = found || id == target_base;
        if (id > target_base) {
            newer.push_back(c.get());
        }
    }
    if (!found) {
        throw exception("revert_branch: target base " + std::to_string(target_base) +
                        " is not a live commit (already reverted, compacted, or unknown)");
    }
    if (newer.empty()) {
        throw exception("revert_branch: nothing to revert above target base " + std::to_string(target_base) +
                        "; target is already the live head");
    }
    if (message) {
        return *message;
    }
    if (newer.size() == 1) {
        return "Revert commit " + commit_name(*newer.front());
    }
    return "Revert commits from " + commit_name(*newer.front()) + " to " + commit_name(*newer.back());
}

async::promise<void> revert_after_claim(std::uint32_t claimed, std::shared_ptr<revert_request> request)
{
    request->marker_base = claimed;
    if (request->target_base >= claimed) {
        throw exception("revert_branch: target base " + std::to_string(request->target_base) +
                        " is not below the new marker base " + std::to_string(claimed));
    }
    return wait_for_predecessors(request->manager, request->branch, claimed)
        .then([request] { return write_revert_marker(request); }, here())
        .then([](commit_file written) { finish_revert(std::move(written)); }, here());
}

async::promise<commit_file> write_revert_marker(std::shared_ptr<revert_request> request)
{
    const auto file = commit_file::make(request->branch, request->marker_base, request->target_base, revert_kind);
    std::string bytes;
    append_commit_header(bytes, request->message, current_client_seconds());
    return write_commit_file(bytes, file.path, request->manager->writer);
}

void finish_revert(commit_file written)
{
    (void)written;
}

} // namespace impl

async::promise<void> morvlog::revert_branch(std::shared_ptr<raw_snapshot> raw, std::string branch_id,
                                            std::uint32_t target_base, std::optional<std::string> message)
{
    const auto& mgr = manager();
    auto request = std::make_shared<::morvlog::impl::revert_request>();
    try {
        if (!mgr->writer) {
            throw read_only_exception("revert_branch");
        }
        request->manager = mgr;
        request->branch = std::move(branch_id);
        request->target_base = target_base;
        request->message = ::morvlog::impl::checked_revert_message(*raw, target_base, message);
    } catch (...) {
        // Refusals fail the promise; nothing is claimed or written for them.
        return async::make_error_promise<void>(std::current_exception());
    }
    return claim_commit_base(mgr->writer, request->branch)
        .then([request](std::uint32_t claimed) { return ::morvlog::impl::revert_after_claim(claimed, request); },
              async::targets::here());
}

} // namespace morvlog
