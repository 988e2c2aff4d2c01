#include "morvlog/snapshot/raw_snapshot_tail.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>
#include <utility>

#include "morvlog/log/version_id.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"

namespace morvlog::impl {

namespace {

bool is_range(const commit_file& f)
{
    return compaction_level(f.kind()) >= 0 && f.client_id() != 0;
}

// The count of `raw`'s commits from `from` on that `collected` takes.
std::size_t collected_from(const raw_snapshot& raw, std::size_t from, bool in_chain)
{
    std::size_t count = 0;
    for (auto it = raw.commits.begin() + static_cast<std::ptrdiff_t>(from); it != raw.commits.end(); ++it) {
        count += collected(raw, **it, in_chain) ? 1 : 0;
    }
    return count;
}

// `list` without its last `dropped` entries, which must be the ones
// `collected` takes from the installed commits at `from` on: null when they
// are not, and the caller resolves the whole history.
std::optional<commit_list> kept_part(const commit_list& list, const raw_snapshot& installed, std::size_t from,
                                     std::size_t dropped, bool in_chain)
{
    if (dropped > list.size()) {
        return std::nullopt;
    }
    auto at = list.size() - dropped;
    for (auto it = installed.commits.begin() + static_cast<std::ptrdiff_t>(from); it != installed.commits.end(); ++it) {
        if (collected(installed, **it, in_chain) && list[at++] != *it) {
            return std::nullopt;
        }
    }
    return list.prefix(list.size() - dropped);
}

} // namespace

bool collected(const raw_snapshot& raw, const commit& c, bool in_chain)
{
    if (!c.file || is_compaction_marker(*c.file) || c.file->kind() == 'w' || raw.reverted.count(c.stem) > 0) {
        return false;
    }
    return in_chain || raw.covered.count(c.stem) == 0;
}

bool resolve_cut_from(raw_snapshot& cut, const raw_snapshot& source, std::size_t end)
{
    if (!source.resolved || end > source.commits.size()) {
        return false;
    }
    for (auto it = source.commits.begin() + static_cast<std::ptrdiff_t>(end); it != source.commits.end(); ++it) {
        const auto& f = (*it)->file;
        if (!f || compaction_level(f->kind()) >= 0 || f->kind() == 'w') {
            return false;
        }
    }
    auto visible = kept_part(source.visible_commits, source, end, collected_from(source, end, false), false);
    auto in_chain = kept_part(source.chain, source, end, collected_from(source, end, true), true);
    if (!visible || !in_chain) {
        return false;
    }
    cut.covered = source.covered;
    cut.reverted = source.reverted;
    cut.built.visible.store(std::min(source.built.visible.load(std::memory_order_acquire), visible->size()),
                            std::memory_order_release);
    cut.built.commits.store(std::min(source.built.commits.load(std::memory_order_acquire), end),
                            std::memory_order_release);
    cut.visible_commits = std::move(*visible);
    cut.chain = std::move(*in_chain);
    cut.resolved = true;
    return true;
}

std::shared_ptr<raw_snapshot> reassemble_installed_tail(const std::shared_ptr<branch>& owner,
                                                        const raw_snapshot& installed, std::uint32_t from,
                                                        std::vector<commit_file> listed, bool keep_stale_markers)
{
    if (owner->id() == meta_branch_id || !resolves_alone(*owner) || installed.commits.size() < 2 || from == 0 ||
        !installed.resolved) {
        return nullptr;
    }
    const auto& commits = installed.commits;
    // The lowest id whose commits the new files can change: a range file
    // covers the files listed before it from its first id on.
    std::uint32_t lowest = from;
    for (const auto& f : listed) {
        if (f.kind() == 'w') {
            return nullptr;
        }
        if (is_range(f)) {
            lowest = std::min(lowest, f.client_id());
        }
    }
    // The installed commits from `keep` on are assembled again. An installed
    // range file among them that covers from below `lowest` covers those
    // commits too, and may itself be covered now: they join.
    std::size_t keep = commits.size();
    while (keep > 1 && commits[keep - 1]->file && commits[keep - 1]->file->commit_id() >= lowest) {
        --keep;
        const auto& f = *commits[keep]->file;
        if (f.kind() == 'w') {
            return nullptr;
        }
        if (is_range(f)) {
            lowest = std::min(lowest, f.client_id());
        }
    }
    if (keep < 1 || (keep > 1 && !commits[keep - 1]->file)) {
        return nullptr;
    }

    auto raw = std::make_shared<raw_snapshot>();
    raw->owner = owner;
    raw->commits = commits.prefix(keep);
    if (keep_stale_markers) {
        for (const auto& m : installed.stale_markers) {
            if (m.commit_id() < from) {
                raw->stale_markers.push_back(m);
            }
        }
    }
    const auto now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The files assembled again, each with the installed commit it was
    // listed as, if any: the installed ones below `from`, then `listed`.
    std::vector<std::pair<commit_file, std::shared_ptr<commit>>> tail;
    for (auto it = commits.begin() + static_cast<std::ptrdiff_t>(keep); it != commits.end(); ++it) {
        if ((*it)->file->commit_id() < from) {
            tail.emplace_back(*(*it)->file, *it);
        }
    }
    std::size_t relisted = keep;
    for (auto& f : listed) {
        if (take_compaction_marker(f, *raw, now_ns)) {
            continue;
        }
        std::shared_ptr<commit> known;
        while (relisted < commits.size() && commits[relisted]->file->path < f.path) {
            ++relisted;
        }
        if (relisted < commits.size() && commits[relisted]->file->path == f.path) {
            known = commits[relisted];
        }
        tail.emplace_back(std::move(f), std::move(known));
    }
    if (tail.empty()) {
        return nullptr;
    }
    auto chain = version_chain_after(*owner, raw->commits);
    for (auto& [f, known] : tail) {
        chain.add_file(f.stem());
        auto id = make_version_id(chain);
        if (known) {
            raw->commits.push_back(known->version_id == id ? known : renamed_copy(*known, std::move(id)));
        } else {
            auto c = make_unparsed_commit(std::move(f));
            c->version_id = std::move(id);
            raw->commits.push_back(std::move(c));
        }
    }
    raw->version = raw->commits.back()->stem;

    // The coverage of the commits assembled again, alone first: what the
    // installed state counted as covered among them must stay covered, or
    // its name would stay in the names a whole assembly drops.
    mark_compacted(*raw, keep);
    const auto tail_covered = raw->covered;
    for (auto it = commits.begin() + static_cast<std::ptrdiff_t>(keep); it != commits.end(); ++it) {
        if (installed.covered.count((*it)->stem) > 0 && tail_covered.count((*it)->stem) == 0) {
            return nullptr;
        }
    }
    // A revert marker hides only ids below its own, all of them before
    // `keep`: the installed names hold.
    raw->reverted = installed.reverted;
    raw->covered = installed.covered;
    for (const auto& name : tail_covered.names()) {
        raw->covered.insert(name);
    }
    raw->id_marks = walk_commit_id_marks(raw->commits);

    auto visible = kept_part(installed.visible_commits, installed, keep, collected_from(installed, keep, false), false);
    auto in_chain = kept_part(installed.chain, installed, keep, collected_from(installed, keep, true), true);
    if (!visible || !in_chain) {
        return nullptr;
    }
    const auto visible_kept = visible->size();
    raw->visible_commits = std::move(*visible);
    raw->chain = std::move(*in_chain);
    for (auto it = raw->commits.begin() + static_cast<std::ptrdiff_t>(keep); it != raw->commits.end(); ++it) {
        if (collected(*raw, **it, false)) {
            raw->visible_commits.push_back(*it);
        }
        if (collected(*raw, **it, true)) {
            raw->chain.push_back(*it);
        }
    }
    // The kept commits are the installed objects: what builds parsed of
    // them stays parsed.
    raw->built.visible.store(std::min(installed.built.visible.load(std::memory_order_acquire), visible_kept),
                             std::memory_order_release);
    raw->built.commits.store(std::min(installed.built.commits.load(std::memory_order_acquire), keep),
                             std::memory_order_release);
    raw->resolved = true;
    return raw;
}

} // namespace morvlog::impl
