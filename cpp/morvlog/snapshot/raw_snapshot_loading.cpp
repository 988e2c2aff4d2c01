#include "morvlog/snapshot/raw_snapshot_loading.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/commit_index.hpp"
#include "morvlog/commit/commit_writer.hpp"
#include "morvlog/commit/next_base.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/snapshot/heavy_floor.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"
#include "morvlog/snapshot/raw_snapshot_extension.hpp"
#include "morvlog/snapshot/raw_snapshot_tail.hpp"
#include "morvlog/snapshot/refresh_floor.hpp"

namespace morvlog::impl {

namespace {

using async::targets::here;

using raw_ptr = std::shared_ptr<raw_snapshot>;

async::promise<raw_ptr> ready(raw_ptr raw)
{
    return async::make_fulfilled_promise(std::move(raw));
}

// Loads one base or merge stub into a full raw snapshot; nothing to do for a
// stub resolved before.
async::promise<void> resolve_reference(const std::shared_ptr<commit_files_manager>& manager, raw_ptr stub,
                                       bool refuse_in_flight, std::function<void(raw_ptr)> store)
{
    if (!stub || !stub->commits.empty()) {
        return async::make_fulfilled_void();
    }
    auto source = stub->owner.lock();
    if (!source) {
        return async::make_error_promise<void>(
            std::make_exception_ptr(exception("The source branch of a snapshot no longer exists")));
    }
    return load_raw_snapshot(manager, source, stub->version, refuse_in_flight)
        .then([store = std::move(store)](raw_ptr loaded) { store(std::move(loaded)); }, here());
}

// A counter below stored commit files would hand out their ids again, and
// every commit would fail on a file that exists: a writable log raises it
// past the highest of them. The files stay reported by the snapshot that
// found them.
async::promise<void> raise_counter_past(const std::shared_ptr<storage::writer>& writer, const std::string& branch_id,
                                        const raw_snapshot& raw)
{
    std::uint32_t highest = 0;
    for (const auto& f : raw.above_counter) {
        highest = std::max(highest, f.commit_id());
    }
    base::log_warning("morvenic", "The commit counter of branch {} is {}, below stored commit {}; raising it",
                      branch_id, raw.counter, highest);
    auto [handle, result] = async::make_promise_handle<void>();
    raise_cas_counter(writer, next_base_path(branch_id), std::uint64_t(highest) + 1, 100)
        .then(
            [handle, branch_id](async::result<void>&& r) {
                if (r.has_exception()) {
                    // Loading goes on: the next commit meets the stored file
                    // and fails with its own error.
                    try {
                        std::rethrow_exception(r.exception());
                    } catch (const std::exception& e) {
                        base::log_warning("morvenic", "Raising the commit counter of branch {} failed: {}", branch_id,
                                          e.what());
                    } catch (...) {
                    }
                }
                handle.set_value();
            },
            here());
    return std::move(result);
}

std::vector<commit_file> files_of(const raw_snapshot& cached)
{
    std::vector<commit_file> files;
    files.reserve(cached.commits.size());
    for (const auto& c : cached.commits) {
        if (c->file && c->file->kind() != 'r') {
            files.push_back(*c->file);
        }
    }
    return files;
}

// Whether the files of ids in [from, to) that the installed state holds (its
// commits and markers) are the ones `listed` (in path order) holds there.
bool same_files_in(const raw_snapshot& cached, std::uint32_t from, std::uint64_t to,
                   const std::vector<commit_file>& listed)
{
    const auto within = [from, to](const commit_file& f) {
        const auto id = f.commit_id();
        return id >= from && id < to;
    };
    std::vector<std::string_view> held;
    for (auto it = cached.commits.rbegin(); it != cached.commits.rend(); ++it) {
        const auto& c = *it;
        if (!c->file || c->file->commit_id() < from) {
            break;
        }
        if (within(*c->file)) {
            held.push_back(c->file->path);
        }
    }
    for (const auto& m : cached.stale_markers) {
        if (within(m)) {
            held.push_back(m.path);
        }
    }
    for (const auto& m : cached.compactions_in_flight) {
        if (m->file && within(*m->file)) {
            held.push_back(m->file->path);
        }
    }
    std::sort(held.begin(), held.end());
    std::size_t at = 0;
    for (const auto& f : listed) {
        if (!within(f)) {
            continue;
        }
        if (at == held.size() || held[at] != f.path) {
            return false;
        }
        ++at;
    }
    return at == held.size();
}

// The installed state with `listed` (the branch's files of ids from `from`
// on, in path order) taken in, `last` being the installed state's last id.
// When nothing below `last` changed, the new commits are appended to the
// installed ones; otherwise only the commits the new files can change are
// assembled again, or, where that shortcut does not hold, every file.
raw_ptr take_in_listed(const std::shared_ptr<branch>& owner, const raw_ptr& cached, std::uint32_t from,
                       std::uint32_t last, std::vector<commit_file> listed, const std::optional<std::string>& version)
{
    if (!version) {
        if (same_files_in(*cached, from, last, listed)) {
            const auto first = std::find_if(listed.begin(), listed.end(),
                                            [last](const commit_file& f) { return f.commit_id() >= last; });
            const auto rest =
                std::span<const commit_file>(listed).subspan(static_cast<std::size_t>(first - listed.begin()));
            if (auto extended = extend_installed_raw_snapshot(owner, *cached, last, rest)) {
                // Installed at once, so that resolving it finds it resolved
                // already.
                owner->install_if_newer(extended);
                return extended;
            }
        }
        if (auto tail = reassemble_installed_tail(owner, *cached, from, listed, false)) {
            owner->install_in_place_of(cached, tail);
            return tail;
        }
    }
    auto files = files_of(*cached);
    std::erase_if(files, [from](const commit_file& f) { return f.commit_id() >= from; });
    files.insert(files.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    return build_raw_snapshot(owner, version, std::move(files));
}

// Whether an id from 1 up to the last one has no file.
bool has_unlisted_ids(const raw_snapshot& cached)
{
    const auto marks = id_marks_of(cached);
    return marks.lowest_unlisted <= marks.highest;
}

} // namespace

std::uint64_t lowest_unlisted_id(const raw_snapshot& cached)
{
    return id_marks_of(cached).lowest_unlisted;
}

raw_ptr installed_raw_snapshot_ending_in(const branch& owner, std::string_view stem)
{
    auto cached = owner.cached_raw_snapshot();
    if (!cached || !resolves_alone(owner) || cached->commits.size() < 2 || !cached->compactions_in_flight.empty() ||
        !cached->stale_markers.empty() || !cached->commits.back()->file || cached->commits.back()->stem != stem ||
        has_unlisted_ids(*cached)) {
        return nullptr;
    }
    return cached;
}

bool resolves_alone(const branch& owner)
{
    return !owner.base() && !owner.base_snapshot() && !owner.has_merges();
}

async::promise<raw_ptr> load_listed_raw_snapshot(std::shared_ptr<commit_files_manager> manager,
                                                 std::shared_ptr<branch> owner, std::optional<std::string> version,
                                                 std::shared_ptr<const raw_snapshot> reused)
{
    auto reader = manager->reader;
    auto location = display_location(*reader);
    if (version && is_commit_stem(*version)) {
        return list_commit_files_until(reader, owner->id(), *version, true)
            .then(
                [owner, location, version, reused](std::vector<commit_file> files) {
                    return build_listed_raw_snapshot(owner, location, version, std::move(files), reused);
                },
                here());
    }
    return list_branch_commit_files(reader, owner->id())
        .then(
            [manager, owner, location, version, reused](branch_commit_files listed) {
                auto raw = build_listed_raw_snapshot(owner, location, version, std::move(listed.files), reused);
                raw->above_counter = std::move(listed.above_counter);
                raw->counter = listed.counter;
                if (raw->above_counter.empty() || !manager->writer) {
                    return ready(std::move(raw));
                }
                return raise_counter_past(manager->writer, owner->id(), *raw).then([raw] { return raw; }, here());
            },
            here());
}

namespace {

// Lists the ids [from, next base) and takes what changed there into the
// installed state `cached`, whose last id is expected - 1.
async::promise<raw_ptr> relist_installed_from(std::shared_ptr<commit_files_manager> manager,
                                              std::shared_ptr<branch> owner, std::optional<std::string> version,
                                              raw_ptr cached, std::uint32_t expected, std::uint32_t from,
                                              std::uint32_t next_base)
{
    const auto last = expected - 1;
    return list_commit_files(manager->reader, owner->id(), from, next_base)
        .then(
            [manager, owner, version, cached, expected, last,
             from](std::vector<commit_file> listed) -> async::promise<raw_ptr> {
                const bool grown = std::any_of(listed.begin(), listed.end(),
                                               [expected](const commit_file& f) { return f.commit_id() >= expected; });
                if (!grown) {
                    // Ids claimed past the installed state and not stored
                    // yet: with the listed files as installed, a listing of
                    // the branch finds what the installed state holds.
                    if (!version && same_files_in(*cached, from, expected, listed)) {
                        return ready(cached);
                    }
                    if (version) {
                        return load_listed_raw_snapshot(manager, owner, version);
                    }
                }
                return ready(take_in_listed(owner, cached, from, last, std::move(listed), version));
            },
            here());
}

} // namespace

namespace {

// How far below the last id a heavy floor is looked at id by id.
constexpr std::uint32_t probed_heavy_ids = 2;

// `vacuum_locked` tells whether a check made before the branch's counter was
// read found the "vacuum" lock; without it the heavy floor is neither used
// nor raised.
async::promise<raw_ptr> refresh_installed(std::optional<std::uint32_t> next_base,
                                          std::shared_ptr<commit_files_manager> manager, std::shared_ptr<branch> owner,
                                          std::optional<std::string> version, std::uint32_t expected, raw_ptr cached,
                                          std::optional<bool> vacuum_locked)
{
    auto reader = manager->reader;
    if (!next_base) {
        return first_commit_exists(reader).then(
            [manager, owner, version, location = display_location(*reader)](bool exists) {
                if (!exists) {
                    throw log_notexists_exception(location);
                }
                return load_listed_raw_snapshot(manager, owner, version);
            },
            here());
    }
    if (*next_base < expected) {
        return load_listed_raw_snapshot(manager, owner, version);
    }
    refresh_floor floor;
    try {
        floor = refresh_floor_of(*cached);
    } catch (...) {
        return async::make_error_promise<raw_ptr>(std::current_exception());
    }
    // The files from the floor on are listed again with the new ones, the
    // last id's among them: a range file written since the installed
    // listing, there or below, is then taken in instead of chained past,
    // which would give every later commit another version id.
    const auto last = expected - 1;
    const auto fold_from = std::min(last, floor.from);
    // A heavy compaction that held the lock at the check, or that ended
    // since the last check that found none, names its file at the heavy
    // floor or above. A handle that never found the lock gone knows no
    // floor: every id is listed while the lock stands.
    std::optional<std::uint32_t> heavy_from;
    if (vacuum_locked) {
        heavy_from = heavy_floor_of(owner);
        if (!heavy_from && *vacuum_locked) {
            heavy_from = 0;
        }
    }
    const bool heavy_below = heavy_from && *heavy_from < last;
    const auto from = heavy_below ? std::min(fold_from, *heavy_from) : fold_from;
    const auto settle = [owner, last, clear = vacuum_locked == false](raw_ptr raw) {
        if (clear) {
            raise_heavy_floor(owner, last);
        }
        return raw;
    };
    // A floor a few ids below the last one (the handle's own commits since
    // the check) is looked at id by id rather than listed.
    const bool probed_below = heavy_below && last - *heavy_from <= probed_heavy_ids;
    if (*next_base != expected || floor.foldable_when_idle || (heavy_below && !probed_below)) {
        return relist_installed_from(manager, owner, version, cached, expected, from, *next_base).then(settle, here());
    }
    // No id claimed since the installed listing: a heavy compaction that
    // started after it names its file after the last commit, and claims no
    // id for it. The file is stored compressed or not by its size.
    std::vector<std::uint32_t> ids;
    if (probed_below) {
        for (auto id = *heavy_from; id < last; ++id) {
            ids.push_back(id);
        }
    }
    if (cached->commits.back()->file->stem() != heavy_commit_file(owner->id(), last).stem()) {
        ids.push_back(last);
    }
    const auto location = display_location(*reader);
    if (ids.empty()) {
        cache_next_base(location, owner->id(), expected);
        return ready(settle(std::move(cached)));
    }
    std::vector<async::promise<bool>> probes;
    for (const auto id : ids) {
        const auto heavy = heavy_commit_file(owner->id(), id);
        probes.push_back(reader->exists(heavy.path));
        probes.push_back(reader->exists(heavy.path + ".lz4"));
    }
    return async::when_all(std::move(probes))
        .then(
            [manager, owner, version, cached, expected, from, location,
             settle](std::vector<bool> found) -> async::promise<raw_ptr> {
                if (std::find(found.begin(), found.end(), true) == found.end()) {
                    cache_next_base(location, owner->id(), expected);
                    return ready(settle(cached));
                }
                return relist_installed_from(manager, owner, version, cached, expected, from, expected)
                    .then(settle, here());
            },
            here());
}

} // namespace

async::promise<raw_ptr> refresh_raw_snapshot(std::optional<std::uint32_t> next_base,
                                             std::shared_ptr<commit_files_manager> manager,
                                             std::shared_ptr<branch> owner, std::optional<std::string> version,
                                             std::uint32_t expected, raw_ptr cached)
{
    return refresh_installed(next_base, std::move(manager), std::move(owner), std::move(version), expected,
                             std::move(cached), std::nullopt);
}

namespace {

// The installed state has no file for an id below its last one: the ids
// from the one below that gap up to the counter are listed, the one below
// again for a range file written after the installed listing, as a refresh
// lists the one before its first new id. The files below stay as the
// installed state holds them, its stale markers with them.
async::promise<raw_ptr> relist_from_gap(std::optional<std::uint32_t> next_base,
                                        std::shared_ptr<commit_files_manager> manager, std::shared_ptr<branch> owner,
                                        std::uint32_t expected, raw_ptr cached)
{
    if (!next_base || *next_base < expected) {
        return load_listed_raw_snapshot(manager, owner, std::nullopt);
    }
    std::uint32_t relisted = 0;
    try {
        relisted =
            std::min(static_cast<std::uint32_t>(lowest_unlisted_id(*cached) - 1), refresh_floor_of(*cached).from);
    } catch (...) {
        return async::make_error_promise<raw_ptr>(std::current_exception());
    }
    return list_commit_files(manager->reader, owner->id(), relisted, *next_base)
        .then(
            [owner, cached, relisted](std::vector<commit_file> listed) {
                if (auto tail = reassemble_installed_tail(owner, *cached, relisted, listed, true)) {
                    owner->install_if_newer(tail);
                    return tail;
                }
                auto files = files_of(*cached);
                for (const auto& marker : cached->stale_markers) {
                    files.push_back(marker);
                }
                std::erase_if(files, [relisted](const commit_file& f) { return f.commit_id() >= relisted; });
                files.insert(files.end(), std::make_move_iterator(listed.begin()),
                             std::make_move_iterator(listed.end()));
                sort_by_path(files);
                return build_raw_snapshot(owner, std::nullopt, std::move(files));
            },
            here());
}

} // namespace

async::promise<raw_ptr> load_raw_snapshot_unresolved(std::shared_ptr<commit_files_manager> manager,
                                                     std::shared_ptr<branch> owner, std::optional<std::string> version,
                                                     bool refuse_in_flight)
{
    const auto cached = owner->cached_raw_snapshot();
    if (version) {
        if (cached) {
            auto cut = cut_raw_snapshot(*cached, *version, true, !refuse_in_flight);
            if (cut && !(refuse_in_flight && !cut->compactions_in_flight.empty())) {
                return ready(std::move(cut));
            }
        }
        return load_listed_raw_snapshot(manager, owner, version);
    }
    // Meta commits are rewritten in place when a branch takes a new id: the
    // counter does not move, so the meta branch is listed on every reload
    // and the listing tells the rewritten files by their size or time.
    if (owner->id() == meta_branch_id) {
        return load_listed_raw_snapshot(manager, owner, std::nullopt);
    }
    // An id below the installed state's last commit without a file is a
    // commit another writer claimed and had not stored yet when the branch
    // was listed: the ids past the last one do not bring it, so the ids from
    // it on are listed again until it is stored or marked.
    if (cached && cached->commits.size() >= 2 && cached->commits.back()->file && has_unlisted_ids(*cached) &&
        cached->compactions_in_flight.empty() && lowest_unlisted_id(*cached) >= 2) {
        std::uint32_t expected = 0;
        try {
            expected = cached->commits.back()->file->commit_id() + 1;
        } catch (...) {
            return async::make_error_promise<raw_ptr>(std::current_exception());
        }
        return read_next_base(manager->reader, owner->id())
            .then(
                [manager, owner, expected, cached](std::optional<std::uint32_t> next_base) {
                    return relist_from_gap(next_base, manager, owner, expected, cached);
                },
                here());
    }
    if (cached && cached->commits.size() >= 2 && cached->commits.back()->file && !has_unlisted_ids(*cached)) {
        std::uint32_t expected = 0;
        try {
            expected = cached->commits.back()->file->commit_id() + 1;
        } catch (...) {
            return async::make_error_promise<raw_ptr>(std::current_exception());
        }
        // The mirrored counter shows no new id; a fold that may still land
        // below it is found only by a listing.
        if (mirrored_next_base(display_location(*manager->reader), owner->id()) == expected) {
            bool foldable = false;
            try {
                foldable = refresh_floor_of(*cached).foldable_when_idle;
            } catch (...) {
                return async::make_error_promise<raw_ptr>(std::current_exception());
            }
            // Nor is a heavy compaction's file below the last id, which the
            // heavy floor still admits.
            const auto heavy_floor = heavy_floor_of(owner);
            if (!foldable && (!heavy_floor || *heavy_floor >= expected - 1)) {
                return ready(cached);
            }
        }
        return read_next_base(manager->reader, owner->id())
            .then(
                [manager, owner, expected, cached](std::optional<std::uint32_t> next_base) -> async::promise<raw_ptr> {
                    // With no new id and the heavy floor at the last one,
                    // whatever the lock says the refresh looks at the last
                    // id only; otherwise the lock is looked for before the
                    // listing, which then finds the file of any heavy
                    // compaction that had dropped it.
                    if (next_base == expected && heavy_floor_of(owner) == expected - 1) {
                        return refresh_installed(next_base, manager, owner, std::nullopt, expected, cached,
                                                 std::nullopt);
                    }
                    return manager->reader->exists(vacuum_lock_path(owner->id()))
                        .then(
                            [manager, owner, expected, cached, next_base](bool locked) {
                                return refresh_installed(next_base, manager, owner, std::nullopt, expected, cached,
                                                         locked);
                            },
                            here());
                },
                here());
    }
    return load_listed_raw_snapshot(manager, owner, std::nullopt);
}

async::promise<raw_ptr> resolve_raw_snapshot(std::shared_ptr<commit_files_manager> manager, raw_ptr raw,
                                             bool refuse_in_flight)
{
    auto owner = raw->owner.lock();
    if (!owner) {
        return async::make_error_promise<raw_ptr>(
            std::make_exception_ptr(exception("The branch of the snapshot no longer exists")));
    }
    // Only a load or the extension after a commit installs a raw snapshot,
    // and both resolve it first. A branch without base and merge sources
    // resolves from its own commits alone, so its installed snapshot is its
    // own resolved form: nothing is collected again, which would cost every
    // load a pass over the whole history.
    if (resolves_alone(*owner) && (raw->resolved || owner->cached_raw_snapshot() == raw)) {
        return ready(std::move(raw));
    }
    std::vector<async::promise<void>> references;
    references.push_back(resolve_reference(manager, owner->base_snapshot(), refuse_in_flight,
                                           [owner](raw_ptr loaded) { owner->set_base_snapshot(std::move(loaded)); }));
    if (owner->has_merges()) {
        for (const auto& c : raw->commits) {
            if (auto stub = owner->merge_snapshot(c->stem)) {
                references.push_back(
                    resolve_reference(manager, stub, refuse_in_flight, [owner, name = c->stem](raw_ptr loaded) {
                        owner->set_merge_snapshot(name, std::move(loaded));
                    }));
            }
        }
    }
    return async::when_all(std::move(references))
        .then(
            [raw, owner] {
                // `raw` may be the branch's installed snapshot, which other
                // loads read without a lock: the resolved form is a new
                // snapshot, and the installed one is never written again.
                auto resolved = std::make_shared<raw_snapshot>(*raw);
                mark_compacted(*resolved);
                mark_reverted(*resolved);
                resolved->visible_commits = collect_visible_commits(*resolved);
                resolved->chain = collect_chain_commits(*resolved);
                resolved->resolved = resolves_alone(*owner);
                owner->install_if_newer(resolved);
                return resolved;
            },
            here());
}

async::promise<raw_ptr> load_raw_snapshot(std::shared_ptr<commit_files_manager> manager, std::shared_ptr<branch> owner,
                                          std::optional<std::string> version, bool refuse_in_flight)
{
    return load_raw_snapshot_unresolved(manager, owner, std::move(version), refuse_in_flight)
        .then([manager, refuse_in_flight](
                  raw_ptr raw) { return resolve_raw_snapshot(manager, std::move(raw), refuse_in_flight); },
              here());
}

async::promise<raw_ptr> load_raw_snapshot_through(std::shared_ptr<commit_files_manager> manager,
                                                  std::shared_ptr<branch> owner, std::string name,
                                                  bool refuse_in_flight)
{
    if (const auto cached = owner->cached_raw_snapshot()) {
        auto cut = cut_raw_snapshot(*cached, name, false, !refuse_in_flight);
        if (cut && !(refuse_in_flight && !cut->compactions_in_flight.empty())) {
            return resolve_raw_snapshot(manager, std::move(cut), refuse_in_flight);
        }
        // The installed state ends right below `name` and holds a file for
        // every id before it: it is what a listing of the files before
        // `name` finds, and the folder is not listed again.
        if (cached->compactions_in_flight.empty() && !cached->commits.empty() && cached->commits.back()->file &&
            is_commit_stem(name) && !has_unlisted_ids(*cached)) {
            std::uint32_t last = 0;
            std::uint32_t named = 0;
            try {
                last = cached->commits.back()->file->commit_id();
                named = commit_file{name + ".jsonl", {}, {}}.commit_id();
            } catch (...) {
                return async::make_error_promise<raw_ptr>(std::current_exception());
            }
            refresh_floor floor;
            try {
                floor = refresh_floor_of(*cached);
            } catch (...) {
                return async::make_error_promise<raw_ptr>(std::current_exception());
            }
            if (last != 0xffffffffu && named == last + 1 && !floor.foldable_when_idle) {
                return resolve_raw_snapshot(manager, cached, refuse_in_flight);
            }
            // Other writers' commits lie between, or a fold may have landed
            // below: only the ids from the installed state's floor on are
            // listed, as a refresh does, for a range file written since the
            // installed listing. The rest is what the installed state holds.
            if (owner->id() != meta_branch_id && last < named && named != 0xffffffffu) {
                const auto from = std::min(last, floor.from);
                return list_commit_files(manager->reader, owner->id(), from, named + 1)
                    .then(
                        [manager, owner, cached, name, from, last, refuse_in_flight](std::vector<commit_file> listed) {
                            std::erase_if(
                                listed, [&name](const commit_file& f) { return !(f.stem() < std::string_view(name)); });
                            return resolve_raw_snapshot(
                                manager, take_in_listed(owner, cached, from, last, std::move(listed), std::nullopt),
                                refuse_in_flight);
                        },
                        here());
            }
        }
    }
    return list_commit_files_until(manager->reader, owner->id(), name, false)
        .then(
            [manager, owner, refuse_in_flight](std::vector<commit_file> files) {
                return resolve_raw_snapshot(manager, build_raw_snapshot(owner, std::nullopt, std::move(files)),
                                            refuse_in_flight);
            },
            here());
}

} // namespace morvlog::impl
