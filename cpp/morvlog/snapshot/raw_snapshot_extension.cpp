#include "morvlog/snapshot/raw_snapshot_extension.hpp"

#include <string>
#include <utility>
#include <vector>

#include "morvlog/log/version_id.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"

namespace morvlog::impl {

std::shared_ptr<raw_snapshot> extend_installed_raw_snapshot(const std::shared_ptr<branch>& owner,
                                                            const raw_snapshot& installed, std::uint32_t relisted,
                                                            std::span<const commit_file> listed)
{
    // A branch with a base or merge sources resolves through them, and the
    // meta branch's files are rewritten in place: both are assembled whole.
    if (owner->id() == meta_branch_id || !resolves_alone(*owner) || !installed.compactions_in_flight.empty() ||
        installed.commits.size() < 2 || relisted == 0) {
        return nullptr;
    }
    const auto& commits = installed.commits;
    // The installed commits of the relisted id: its tail, since the commits
    // are in path order.
    std::size_t group = commits.size();
    while (group > 1 && commits[group - 1]->file && commits[group - 1]->file->commit_id() == relisted) {
        --group;
    }
    if (group == commits.size() || (commits[group - 1]->file && commits[group - 1]->file->commit_id() > relisted)) {
        return nullptr;
    }
    // The listing must give the relisted id's files exactly as installed: a
    // range file that took that id since changes every later version id.
    const std::size_t kept = commits.size() - group;
    if (listed.size() <= kept) {
        return nullptr;
    }
    for (std::size_t i = 0; i < kept; ++i) {
        if (listed[i].path != commits[group + i]->file->path) {
            return nullptr;
        }
    }
    const auto added = listed.subspan(kept);
    for (const auto& f : added) {
        const char kind = f.kind();
        if (f.commit_id() <= relisted || (kind != 'c' && kind != 'm')) {
            return nullptr;
        }
    }

    auto chain = version_chain_after(*owner, commits);

    auto next = std::make_shared<raw_snapshot>();
    next->owner = owner;
    next->commits = commits;
    next->stale_markers = installed.stale_markers;
    std::vector<std::shared_ptr<commit>> fresh;
    fresh.reserve(added.size());
    auto marks = id_marks_of(installed);
    bool marks_hold = true;
    for (const auto& f : added) {
        marks_hold = marks_hold && extend_commit_id_marks(marks, f);
        chain.add_file(f.stem());
        auto c = make_unparsed_commit(f);
        c->version_id = make_version_id(chain);
        fresh.push_back(c);
        next->commits.push_back(std::move(c));
    }
    next->version = next->commits.back()->stem;
    next->id_marks = marks_hold ? marks : walk_commit_id_marks(next->commits);
    // Plain commits past every installed one are neither covered nor
    // reverted (a revert marker hides only ids below its own), and they add
    // no revert anchor: the installed marks hold, and the new commits end
    // the visible commits and the chain.
    next->covered = installed.covered;
    next->reverted = installed.reverted;
    next->visible_commits = installed.visible_commits;
    next->chain = installed.chain;
    for (const auto& c : fresh) {
        next->visible_commits.push_back(c);
        next->chain.push_back(c);
    }
    next->built.continue_from(installed.built);
    next->resolved = true;
    return next;
}

} // namespace morvlog::impl
