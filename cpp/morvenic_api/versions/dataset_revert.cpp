// Reverting a branch to an earlier version and rebuilding a branch onto
// clean data, from the writable facade.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/logger.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/recording/debug_log.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"

namespace morvenic_api {

using async::targets::here;
using async::targets::main_queue;

namespace {

std::shared_ptr<morvenic::branch> find_branch(const std::shared_ptr<morvenic::dataset>& ds, const std::string& key)
{
    return morvenic::branches(std::weak_ptr<const morvenic::dataset_view>(ds)).find_branch(key);
}

// The commit number that reverting to `version` goes back to. A revert
// marker stands for the state of the commit it went back to, so reverting
// to a marker's version goes back to that commit. A version that names no
// commit of the branch, its own or one it was made from, does not exist;
// the commit number 0 (before the first commit) is left to the revert's own
// checks.
std::uint32_t revert_target(const morvlog::raw_snapshot& raw, const std::string& version, std::uint32_t parsed)
{
    for (const auto& c : raw.commits) {
        if (c->file && c->version_id == version) {
            return c->file->kind() == 'w' ? c->file->client_id() : c->file->commit_id();
        }
    }
    const auto known = [&](const morvlog::commit_list& commits) {
        return std::any_of(commits.begin(), commits.end(), [&](const auto& c) { return c->version_id == version; });
    };
    if (parsed == 0 || known(raw.chain) || known(raw.visible_commits)) {
        return parsed;
    }
    throw morvlog::version_not_found_exception(version);
}

} // namespace

async::promise<void> dataset::revert_to(const std::string& branch_name, const std::string& version,
                                        const std::optional<std::string>& message)
{
    if (is_logging()) {
        auto args =
            icm::json::object({{"branch_id_or_name", icm::json(branch_name)}, {"to_version", icm::json(version)}});
        if (message) {
            args.set("message", icm::json(*message));
        }
        debug_log::record(*this, "revert_to", std::move(args));
    }
    auto target = find_branch(dataset_state_, branch_name);
    // A version id starts with the ten digits of its commit id.
    const auto target_base = morvlog::parse_commit_id(std::string_view(version).substr(0, 10));
    const auto log = dataset_state_->log;
    if (log->is_read_only()) {
        throw morvlog::read_only_exception("revert_branch");
    }
    auto held = container();
    return morvlog::impl::load_raw_snapshot(log->manager(), target, std::nullopt)
        .then(
            [log, target, target_base, version, message](std::shared_ptr<morvlog::raw_snapshot> raw) {
                const auto base = revert_target(*raw, version, target_base);
                return log->revert_branch(std::move(raw), target->id(), base, message);
            },
            here())
        .then(
            [target, held]() {
                // The installed listing predates the marker.
                target->set_cached_raw_snapshot(nullptr);
                held->branch()->set_cached_raw_snapshot(nullptr);
                return held->refresh().then([](bool) {}, here());
            },
            main_queue());
}

async::promise<void> dataset::rebuild(const std::string& branch_name)
{
    auto target = find_branch(dataset_state_, branch_name);
    if (target->base()) {
        throw morvlog::branch_has_parent_exception(target->name());
    }
    base::log_info("morvenic", "Starting rebuild of branch '{}'", target->name());
    auto source = morvenic::dataset::open_branch_container(dataset_state_, target);
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    // This handle follows its branch to the new id at once; other handles
    // follow on their next refresh.
    return morvenic::dataset::rebuild_branch(dataset_state_, target, target->name(), std::move(source))
        .then(
            [self]() {
                // Pending changes are not committed to the old id: the
                // handle's next commit refuses them, and a rollback follows.
                if (self->has_pending_changes()) {
                    return async::make_fulfilled_void();
                }
                return self->refresh().then([](bool) {}, here());
            },
            main_queue());
}

} // namespace morvenic_api
