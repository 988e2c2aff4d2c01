#include "morvlog/snapshot/raw_snapshot_assembly.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "morvlog/locks/lock.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/version_id.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"
#include "morvlog/snapshot/raw_snapshot_tail.hpp"

namespace morvlog::impl {

namespace {

constexpr std::int64_t ns_per_second = 1000000000;

bool is_range_kind(char kind) noexcept
{
    return compaction_level(kind) >= 0;
}

bool is_marker(const commit_file& f)
{
    return is_compaction_marker(f);
}

std::shared_ptr<commit> virtual_first_commit(const branch& owner)
{
    auto c = std::make_shared<commit>();
    c->stem = std::string(empty_version_id);
    c->version_id = std::string(empty_version_id);
    const auto created = static_cast<std::int64_t>(owner.creation_time());
    c->timestamp = created / ns_per_second * ns_per_second;
    c->client_timestamp = c->timestamp;
    c->message = owner.base() ? branch_created_message(owner) : std::string("Dataset created");
    return c;
}

// A covered commit's list entry without its parsed contents.
std::shared_ptr<commit> unloaded_copy(const commit& c)
{
    auto copy = std::make_shared<commit>();
    copy->file = c.file;
    copy->stem = c.stem;
    copy->version_id = c.version_id;
    copy->timestamp = c.timestamp;
    copy->client_timestamp = c.client_timestamp;
    copy->message = c.message;
    return copy;
}

// Walks `count` listed entries from the newest and calls `cover(j)` for
// every entry that a later range file stands for: the entries just before a
// range whose commit id is at least the range's first id. `file_at(i)` is
// the entry's file, or null for one without a file (which ends a walk).
template <typename FileAt, typename Cover>
void walk_covered(std::size_t count, FileAt file_at, Cover cover)
{
    std::size_t i = count;
    while (i > 0) {
        --i;
        const commit_file* range = file_at(i);
        if (range == nullptr || !is_range_kind(range->kind())) {
            continue;
        }
        const std::uint32_t first = range->client_id();
        std::size_t j = i;
        while (j > 0) {
            const commit_file* covered = file_at(j - 1);
            if (covered == nullptr || covered->commit_id() < first) {
                break;
            }
            cover(j - 1);
            --j;
        }
        i = j;
    }
}

// Whether `listed` is another stored object than the one `known` was read
// from: a differing size or last-modified time, where both are known.
bool is_rewritten(const commit_file& known, const commit_file& listed)
{
    if (known.size && listed.size && *known.size != *listed.size) {
        return true;
    }
    return known.last_modified && listed.last_modified && *known.last_modified != *listed.last_modified;
}

constexpr std::string_view chain_start_id = "0000000000";

} // namespace

bool is_compaction_marker(const commit_file& f)
{
    return compaction_level(f.kind()) >= 0 && f.client_id() == 0;
}

std::shared_ptr<commit> renamed_copy(commit& c, std::string version_id)
{
    auto copy = std::make_shared<commit>();
    std::lock_guard guard(c.lock);
    copy->file = c.file;
    copy->stem = c.stem;
    copy->version_id = std::move(version_id);
    copy->timestamp = c.timestamp;
    copy->client_timestamp = c.client_timestamp;
    return copy;
}

version_chain version_chain_after(const branch& owner, const commit_list& commits)
{
    version_chain chain;
    if (owner.base()) {
        chain.base_branch_id = owner.id();
    }
    if (commits.empty() || !commits.back()->file) {
        return chain;
    }
    const auto id = std::string_view(commits.back()->stem).substr(0, 10);
    std::size_t group = commits.size();
    while (group > 1 && commits[group - 1]->file && std::string_view(commits[group - 1]->stem).substr(0, 10) == id) {
        --group;
    }
    chain.current_id = std::string(id);
    if (id == chain_start_id) {
        // Files of id 0 continue the empty chain, as its first parts.
        for (std::size_t i = group; i < commits.size(); ++i) {
            chain.parts.emplace_back(std::string_view(commits[i]->stem).substr(11, 8));
        }
        return chain;
    }
    if (!chain.base_branch_id.empty()) {
        chain.parts.push_back(chain.base_branch_id);
    }
    chain.parts.push_back(commits[group - 1]->version_id);
    for (std::size_t i = group; i < commits.size(); ++i) {
        chain.parts.emplace_back(std::string_view(commits[i]->stem).substr(11, 8));
    }
    return chain;
}

std::string branch_created_message(const branch& owner)
{
    const auto base = owner.base();
    if (!base) {
        return "Dataset created";
    }
    if (!base->first) {
        // The parent record is gone; its name cannot be told any more.
        return fmt::format("Branch created at revision {}", base->second);
    }
    return fmt::format("Branch created from {} at revision {}", base->first->name(), base->second);
}

std::shared_ptr<commit> make_unparsed_commit(commit_file file)
{
    auto c = std::make_shared<commit>();
    c->stem = std::string(file.stem());
    c->timestamp = file.last_modified.value();
    c->file = std::move(file);
    return c;
}

bool is_stale_marker(const commit_file& file, std::int64_t now_ns)
{
    return is_marker(file) && file.last_modified && is_stale_lock(now_ns, *file.last_modified, stale_marker_seconds);
}

bool take_compaction_marker(commit_file& file, raw_snapshot& raw, std::int64_t now_ns)
{
    if (!is_marker(file)) {
        return false;
    }
    if (is_stale_marker(file, now_ns)) {
        raw.stale_markers.push_back(std::move(file));
    } else {
        raw.compactions_in_flight.push_back(make_unparsed_commit(std::move(file)));
    }
    return true;
}

namespace {

// The most commits the former chain of one assembly makes up for files a
// collection removed; past it the look-up gives up (a range file's ids are
// outside input, and a range this long never comes from a fold).
constexpr std::size_t former_chain_bound = std::size_t(1) << 20;

bool names_version_id(const std::string& text)
{
    return text.size() > 11 && text[10] == 'v';
}

std::uint32_t stem_id(std::string_view stem)
{
    return static_cast<std::uint32_t>(std::stoul(std::string(stem.substr(0, 10))));
}

} // namespace

std::optional<std::string> former_version_stem(const branch& owner, const std::vector<std::string>& stems,
                                               const std::string& version)
{
    if (!names_version_id(version)) {
        return std::nullopt;
    }
    // The commits of a range that are no longer listed: every id of the range
    // without a plain file of its own was a small commit, written with a zero
    // hex field.
    std::unordered_set<std::uint32_t> plain;
    std::size_t ranges = 0;
    for (const auto& s : stems) {
        if (is_range_kind(s[10])) {
            ++ranges;
        } else {
            plain.insert(stem_id(s));
        }
    }
    if (ranges == 0) {
        return std::nullopt;
    }
    struct name {
        std::string stem;
        bool listed;
        std::size_t range; // the range file's place among the range files, or `ranges`
        bool operator<(const name& other) const { return stem < other.stem; }
    };
    std::vector<name> names;
    names.reserve(stems.size());
    std::size_t made_up = 0;
    std::size_t range = 0;
    for (const auto& s : stems) {
        if (!is_range_kind(s[10])) {
            names.push_back({s, true, ranges});
            continue;
        }
        names.push_back({s, true, range++});
        const std::uint32_t last = stem_id(s);
        const auto first = static_cast<std::uint32_t>(std::stoul(s.substr(11, 8), nullptr, 16));
        if (first == 0 || first > last || last - first >= former_chain_bound - made_up) {
            return std::nullopt;
        }
        for (std::uint32_t id = first;; ++id) {
            if (plain.insert(id).second) {
                names.push_back({fmt::format("{:010}m00000000", id), false, ranges});
                ++made_up;
            }
            if (id == last) {
                break;
            }
        }
    }
    std::sort(names.begin(), names.end());
    // A handle that listed the branch before the newest range files were
    // written, and then only the ids past its last commit, chained without
    // them: try the chains without the newest `omitted` range files too.
    std::size_t budget = former_chain_bound;
    for (std::size_t omitted = made_up > 0 ? 0 : 1; omitted <= ranges && budget >= names.size(); ++omitted) {
        budget -= names.size();
        version_chain chain;
        if (owner.base()) {
            chain.base_branch_id = owner.id();
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].range < ranges && names[i].range >= ranges - omitted) {
                continue;
            }
            chain.add_file(names[i].stem);
            if (make_version_id(chain) != version) {
                continue;
            }
            // A removed commit's state is the state after the range file
            // that ends at it, when one does.
            for (std::size_t j = i; j < names.size() && names[j].stem.compare(0, 10, names[i].stem, 0, 10) == 0; ++j) {
                if (names[j].listed) {
                    return names[j].stem;
                }
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

namespace {

std::shared_ptr<raw_snapshot> assemble_raw_snapshot(const std::shared_ptr<branch>& owner,
                                                    const std::optional<std::string>& version,
                                                    std::vector<commit_file> files,
                                                    const std::shared_ptr<const raw_snapshot>& reused)
{
    const auto installed = reused ? reused : std::shared_ptr<const raw_snapshot>(owner->cached_raw_snapshot());
    static const commit_list none;
    const auto& previous = installed ? installed->commits : none;

    auto raw = std::make_shared<raw_snapshot>();
    raw->owner = owner;
    std::vector<commit_file> kept;
    kept.reserve(files.size());
    const auto now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (auto& f : files) {
        if (!take_compaction_marker(f, *raw, now_ns)) {
            kept.push_back(std::move(f));
        }
    }
    raw->commits.push_back(virtual_first_commit(*owner));

    version_chain chain;
    if (owner->base()) {
        chain.base_branch_id = owner->id();
    }
    std::size_t search_from = 0;
    bool reuse = true;
    const bool rewrites_in_place = owner->id() == meta_branch_id;
    // While the files repeat the installed commits from the first on, each
    // commit keeps the id it has: the chain is hashed again only from the
    // first file that differs, starting from the state after the shared
    // ones.
    std::size_t shared = previous.empty() ? 0 : 1;
    for (auto& f : kept) {
        const auto& last = *raw->commits.back();
        if (version && (last.stem == *version || last.version_id == *version)) {
            break;
        }
        if (shared > 0) {
            const auto& same = shared < previous.size() ? previous[shared] : nullptr;
            if (same && same->file && same->file->path == f.path &&
                !(rewrites_in_place && is_rewritten(*same->file, f))) {
                raw->commits.push_back(same);
                search_from = ++shared;
                continue;
            }
            chain = version_chain_after(*owner, raw->commits);
            shared = 0;
        }
        chain.add_file(f.stem());
        auto id = make_version_id(chain);
        std::shared_ptr<commit> found;
        if (reuse) {
            bool listed_before = false;
            for (std::size_t i = search_from; i < previous.size(); ++i) {
                if (previous[i]->file && previous[i]->file->path == f.path) {
                    listed_before = true;
                    search_from = i + 1;
                    // A meta commit stored again under its name since (a
                    // branch-id change rewrites them) is read again.
                    if (!(rewrites_in_place && is_rewritten(*previous[i]->file, f))) {
                        found = previous[i];
                    }
                    break;
                }
            }
            reuse = listed_before;
        }
        if (found) {
            if (found->version_id != id) {
                // An earlier file left the chain, so this commit's id changed.
                // The installed snapshot still hands the old object to its
                // readers: give the new snapshot its own copy instead.
                found = renamed_copy(*found, std::move(id));
            }
        } else {
            found = make_unparsed_commit(std::move(f));
            found->version_id = std::move(id);
        }
        raw->commits.push_back(std::move(found));
    }
    const auto& last = *raw->commits.back();
    if (version && last.stem != *version && last.version_id != *version) {
        return nullptr;
    }
    raw->version = last.stem;
    mark_compacted(*raw);
    mark_reverted(*raw);
    raw->id_marks = walk_commit_id_marks(raw->commits);
    return raw;
}

} // namespace

std::shared_ptr<raw_snapshot> build_raw_snapshot(const std::shared_ptr<branch>& owner,
                                                 const std::optional<std::string>& version,
                                                 std::vector<commit_file> files,
                                                 std::shared_ptr<const raw_snapshot> reused)
{
    std::vector<commit_file> kept;
    if (version && names_version_id(*version)) {
        kept = files;
    }
    if (auto raw = assemble_raw_snapshot(owner, version, std::move(files), reused)) {
        return raw;
    }
    // A version id handed out before a collection removed the commit files
    // that a range file stands for: the chain ran through their names then.
    // The listed commit it named is found again from the former chain.
    std::vector<std::string> stems;
    stems.reserve(kept.size());
    for (const auto& f : kept) {
        if (!is_marker(f)) {
            stems.emplace_back(f.stem());
        }
    }
    if (auto stem = former_version_stem(*owner, stems, *version)) {
        if (auto raw = assemble_raw_snapshot(owner, *stem, std::move(kept), reused)) {
            return raw;
        }
    }
    throw version_not_found_exception(*version);
}

std::shared_ptr<raw_snapshot> build_listed_raw_snapshot(const std::shared_ptr<branch>& owner,
                                                        const std::string& location,
                                                        const std::optional<std::string>& version,
                                                        std::vector<commit_file> files,
                                                        std::shared_ptr<const raw_snapshot> reused)
{
    // A location without the meta branch's first commit holds no dataset,
    // whatever else it holds: a copy into it that has not finished writes
    // that file last.
    const bool first_listed = std::any_of(files.begin(), files.end(), [](const commit_file& f) {
        return f.commit_id() == 1 || (compaction_level(f.kind()) >= 0 && f.client_id() == 1);
    });
    if (owner->id() == meta_branch_id && !first_listed) {
        throw log_notexists_exception(location);
    }
    return build_raw_snapshot(owner, version, std::move(files), std::move(reused));
}

void mark_compacted(raw_snapshot& raw, std::size_t from)
{
    auto& commits = raw.commits;
    from = std::min(from, commits.size());
    // The files in one pass over the list, since the walk reads them by
    // index again and again. Entries before `from` end every walk, as an
    // entry without a file does.
    std::vector<const commit_file*> files;
    files.reserve(commits.size() - from);
    for (auto it = commits.begin() + static_cast<std::ptrdiff_t>(from); it != commits.end(); ++it) {
        files.push_back((*it)->file ? &*(*it)->file : nullptr);
    }
    walk_covered(
        files.size(), [&](std::size_t i) { return files[i]; },
        [&](std::size_t at) {
            const auto j = at + from;
            auto covered = commits[j];
            bool loaded = false;
            {
                std::lock_guard guard(covered->lock);
                loaded = covered->is_parsed() || !covered->operations.empty();
            }
            if (loaded) {
                covered = unloaded_copy(*covered);
                commits.set(j, covered);
            }
            {
                std::lock_guard guard(covered->lock);
                if (covered->coverage == compaction_state::not_covered) {
                    covered->coverage = compaction_state::covered;
                }
            }
            raw.covered.insert(covered->stem);
        });
}

std::vector<commit_file> drop_covered_files(std::vector<commit_file> files)
{
    std::vector<commit_file> listed;
    listed.reserve(files.size());
    for (auto& f : files) {
        if (!is_marker(f) && f.kind() != 'r') {
            listed.push_back(std::move(f));
        }
    }
    std::vector<bool> covered(listed.size(), false);
    walk_covered(
        listed.size(), [&](std::size_t i) { return &listed[i]; }, [&](std::size_t j) { covered[j] = true; });
    std::vector<commit_file> kept;
    kept.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!covered[i]) {
            kept.push_back(std::move(listed[i]));
        }
    }
    return kept;
}

void mark_reverted(raw_snapshot& raw)
{
    const auto owner = raw.owner.lock();
    for (const auto& marker : raw.commits) {
        if (!marker->file || marker->file->kind() != 'w') {
            continue;
        }
        const std::uint32_t target = marker->file->client_id();
        const std::uint32_t own = marker->file->commit_id();
        for (const auto& c : raw.commits) {
            if (!c->file) {
                continue;
            }
            const auto id = c->file->commit_id();
            if (id > target && id < own && raw.covered.count(c->stem) == 0) {
                raw.reverted.insert(c->stem);
            }
            if (id == target && owner) {
                owner->add_revert_anchor(c->stem);
            }
        }
    }
}

namespace {

using covered_commits = std::unordered_map<std::string, std::vector<std::shared_ptr<commit>>>;

// What each range file of the snapshots behind `raw` (its own, its base's and
// its merge sources', all the way down) stands for: by the range file's path,
// the commits listed before it that it covers, oldest first.
covered_commits covered_by_ranges(const raw_snapshot& raw)
{
    covered_commits covered;
    std::unordered_set<const raw_snapshot*> seen;
    std::vector<const raw_snapshot*> pending{&raw};
    while (!pending.empty()) {
        const raw_snapshot* at = pending.back();
        pending.pop_back();
        if (at == nullptr || !seen.insert(at).second) {
            continue;
        }
        const auto& commits = at->commits;
        for (std::size_t i = 0; i < commits.size(); ++i) {
            const auto& file = commits[i]->file;
            if (!file || !is_range_kind(file->kind()) || file->client_id() == 0) {
                continue;
            }
            std::vector<std::shared_ptr<commit>> under;
            for (std::size_t j = i;
                 j > 0 && commits[j - 1]->file && commits[j - 1]->file->commit_id() >= file->client_id(); --j) {
                under.push_back(commits[j - 1]);
            }
            std::reverse(under.begin(), under.end());
            covered.emplace(file->path, std::move(under));
        }
        if (const auto owner = at->owner.lock()) {
            pending.push_back(owner->base_snapshot().get());
            for (const auto& name : owner->merge_commits()) {
                pending.push_back(owner->merge_snapshot(name).get());
            }
        }
    }
    return covered;
}

} // namespace

commit_list collect_visible_commits(const raw_snapshot& raw)
{
    const auto owner = raw.owner.lock();
    if (!owner) {
        throw exception("The branch of the snapshot no longer exists");
    }
    commit_list visible;
    if (resolves_alone(*owner)) {
        // Each listed file is one commit and nothing else brings commits:
        // no path can be taken twice, and no set of them is kept.
        for (const auto& c : raw.commits) {
            if (collected(raw, *c, false)) {
                visible.push_back(c);
            }
        }
        return visible;
    }
    std::unordered_set<std::string> taken;
    // A merge source brings the commits it shares with this branch again,
    // and either side may hold them as plain commits or under a range file.
    // A range file therefore counts its covered commits as taken, and one
    // whose commits were partly taken already brings only the others.
    covered_commits covered;
    if (owner->has_merges()) {
        covered = covered_by_ranges(raw);
    }
    const auto take = [&](const std::shared_ptr<commit>& c) {
        if (taken.count(c->file->path) > 0) {
            return;
        }
        const auto range = covered.find(c->file->path);
        if (range == covered.end()) {
            taken.insert(c->file->path);
            visible.push_back(c);
            return;
        }
        const auto& under = range->second;
        const bool overlaps =
            std::any_of(under.begin(), under.end(), [&](const auto& u) { return taken.count(u->file->path) > 0; });
        taken.insert(c->file->path);
        if (!overlaps) {
            visible.push_back(c);
        }
        for (const auto& u : under) {
            if (taken.insert(u->file->path).second && overlaps && !is_range_kind(u->file->kind())) {
                visible.push_back(u);
            }
        }
    };
    if (const auto base = owner->base_snapshot()) {
        for (const auto& c : base->visible_commits) {
            take(c);
        }
    }
    for (const auto& c : raw.commits) {
        if (!c->file || is_marker(*c->file) || c->file->kind() == 'w' || raw.covered.count(c->stem) > 0 ||
            raw.reverted.count(c->stem) > 0) {
            continue;
        }
        take(c);
        if (const auto merged = owner->merge_snapshot(c->stem)) {
            for (const auto& m : merged->visible_commits) {
                take(m);
            }
        }
    }
    return visible;
}

namespace {

// Appends the chain of a base or merge source, skipping paths already
// taken; a source without a chain gives its visible commits.
void append_source_chain(const raw_snapshot& source, std::unordered_set<std::string>& taken, commit_list& chain)
{
    for (const auto& c : source.chain.empty() ? source.visible_commits : source.chain) {
        if (taken.insert(c->file->path).second) {
            chain.push_back(c);
        }
    }
}

} // namespace

commit_list collect_chain_commits(const raw_snapshot& raw)
{
    const auto owner = raw.owner.lock();
    if (!owner) {
        return raw.visible_commits;
    }
    commit_list chain;
    if (resolves_alone(*owner)) {
        // As for the visible commits: every path is its own, and the
        // visible commits are among these.
        for (const auto& c : raw.commits) {
            if (collected(raw, *c, true)) {
                chain.push_back(c);
            }
        }
        return chain;
    }
    std::unordered_set<std::string> taken;
    if (const auto base = owner->base_snapshot()) {
        append_source_chain(*base, taken, chain);
    }
    for (const auto& c : raw.commits) {
        if (!c->file || is_marker(*c->file) || c->file->kind() == 'w' || raw.reverted.count(c->stem) > 0) {
            continue;
        }
        if (taken.insert(c->file->path).second) {
            chain.push_back(c);
        }
        if (const auto merged = owner->merge_snapshot(c->stem)) {
            append_source_chain(*merged, taken, chain);
        }
    }
    for (const auto& c : raw.visible_commits) {
        if (taken.count(c->file->path) == 0) {
            // A source no longer resolved as it was when the visible commits
            // were collected: those are what is known.
            return raw.visible_commits;
        }
    }
    return chain;
}

std::shared_ptr<raw_snapshot> cut_raw_snapshot(const raw_snapshot& source, const std::string& version, bool inclusive,
                                               bool markers_allowed)
{
    if (is_commit_stem(version) && source.version < version) {
        return nullptr;
    }
    std::size_t target = source.commits.size();
    for (std::size_t i = 0; i < source.commits.size(); ++i) {
        if (source.commits[i]->stem == version || source.commits[i]->version_id == version) {
            target = i;
            break;
        }
    }
    if (target == source.commits.size()) {
        return nullptr;
    }
    const auto& target_name = source.commits[target]->stem;
    auto cut = std::make_shared<raw_snapshot>();
    for (const auto& m : source.compactions_in_flight) {
        if (m->stem < target_name) {
            cut->compactions_in_flight.push_back(m);
        }
    }
    for (const auto& m : source.stale_markers) {
        if (m.stem() < target_name) {
            cut->stale_markers.push_back(m);
        }
    }
    if (!markers_allowed && !cut->compactions_in_flight.empty()) {
        return nullptr;
    }
    const std::size_t end = inclusive ? target + 1 : target;
    if (end == 0) {
        // Nothing precedes the virtual first commit.
        return nullptr;
    }
    cut->owner = source.owner;
    cut->commits = source.commits.prefix(end);
    cut->version = cut->commits.back()->stem;
    cut->id_marks = walk_commit_id_marks(cut->commits);
    if (const auto owner = source.owner.lock(); owner && resolves_alone(*owner)) {
        resolve_cut_from(*cut, source, end);
    }
    return cut;
}

std::vector<std::shared_ptr<commit>> select_level_run(const raw_snapshot& raw, int level)
{
    std::vector<std::shared_ptr<commit>> run;
    const auto owner = raw.owner.lock();
    if (!owner || level < 0 || level > 3) {
        return run;
    }
    const char letter = "opqst"[level];
    for (auto it = raw.commits.rbegin(); it != raw.commits.rend(); ++it) {
        const auto& c = *it;
        if (!c->file || owner->is_protected(c->stem)) {
            break;
        }
        const char kind = c->file->kind();
        if (kind == letter) {
            run.push_back(c);
            continue;
        }
        const int other = compaction_level(kind);
        if (other >= level || kind == 's' || kind == 't') {
            if (other >= 0) {
                break;
            }
        }
    }
    return {run.rbegin(), run.rend()};
}

bool ends_small_commit_run(const branch& owner, const commit& c)
{
    return !c.file || c.file->kind() != 'm' || owner.is_protected(c.stem);
}

} // namespace morvlog::impl
