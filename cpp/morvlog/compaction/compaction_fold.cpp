#include "morvlog/compaction/compaction_fold.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/commit_writer.hpp"
#include "morvlog/commit/predecessor_wait.hpp"
#include "morvlog/locks/lock.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"

namespace morvlog::impl {

namespace {

using async::targets::here;
using raw_ptr = std::shared_ptr<raw_snapshot>;
using commit_list = std::vector<std::shared_ptr<commit>>;

// The operation lines of one folded file and the release that wrote it.
struct folded_file {
    std::string release;
    std::string lines;
};

// The first id a file stands for: the hex field of a range file, else its own.
std::uint32_t first_covered_id(const commit_file& f)
{
    return compaction_level(f.kind()) >= 0 ? f.client_id() : f.commit_id();
}

// `path` renamed to the range file of `level` over [first, its own id]. The
// compressed suffix is dropped: the write picks it from the size again.
std::string range_file_path(std::string path, int level, std::uint32_t first)
{
    commit_file::set_kind(path, "opqst"[level]);
    commit_file::set_client_id(path, first);
    if (path.ends_with(compressed_suffix)) {
        path.resize(path.size() - compressed_suffix.size());
        path += plain_suffix;
    }
    return path;
}

// The files a fold over `fresh` may replace, oldest first, ending at the file
// `end_path`: walking back, entries join while they are of a kind the fold
// takes (small commits, and range files up to `source_level`) and their ids
// join up with no hole, so a range file never claims a commit it does not
// hold. Commits already inside a range file are passed over in a level
// merge. A level merge stops once it has taken `stop_path`.
commit_list collect_fold_span(const raw_snapshot& fresh, const std::string& end_path, int source_level,
                              const std::string& stop_path)
{
    commit_list span;
    const auto owner = fresh.owner.lock();
    if (!owner) {
        return span;
    }
    auto end = std::find_if(fresh.commits.rbegin(), fresh.commits.rend(),
                            [&](const auto& c) { return c->file && c->file->path == end_path; });
    std::uint32_t expected_last = 0;
    for (auto it = end; it != fresh.commits.rend(); ++it) {
        const auto& c = **it;
        if (!c.file) {
            break;
        }
        const bool covered = fresh.covered.count(c.stem) > 0;
        if (covered && source_level >= 0) {
            continue;
        }
        const char kind = c.file->kind();
        const int level = compaction_level(kind);
        const bool takes = kind == 'm' || (level >= 0 && level <= source_level);
        if (covered || !takes || keeps_commit(*owner, c)) {
            break;
        }
        const std::uint32_t last = c.file->commit_id();
        const std::uint32_t first = first_covered_id(*c.file);
        if (first > last || first == 0 || (!span.empty() && last != expected_last)) {
            break;
        }
        span.push_back(*it);
        expected_last = first - 1;
        if (source_level >= 0 && c.file->path == stop_path) {
            break;
        }
    }
    std::reverse(span.begin(), span.end());
    return span;
}

// Reads one folded file and keeps its operation lines, each written again
// as compact JSON.
async::promise<void> collect_operation_lines(const std::shared_ptr<storage::reader>& reader, std::shared_ptr<commit> c,
                                             std::shared_ptr<folded_file> slot)
{
    storage::fetch_options options;
    options.priority = folded_read_priority;
    return reader->get(c->file->path, storage::whole_object, options)
        .then(
            [c, slot](base::read_buffer stored) {
                const auto& path = c->file->path;
                const auto plain = decode_stored_commit(path, stored);
                slot->release = std::string(default_release);
                for (const auto& line : split_commit_lines(path, plain)) {
                    if (auto header = line.find("commit")) {
                        if (auto release = header->find("release")) {
                            slot->release = release->as_string();
                        }
                        continue;
                    }
                    slot->lines += line.dump();
                    slot->lines += '\n';
                }
            },
            here());
}

// Concatenates the operation lines of the newest files of the span that one
// release wrote, under one header.
async::promise<commit_file> compact_small_commits(std::shared_ptr<compaction_request> request, commit_list span,
                                                  int target_level, commit_file unchanged)
{
    auto reader = request->manager->reader;
    auto slots = std::make_shared<std::vector<std::shared_ptr<folded_file>>>();
    std::vector<async::promise<void>> reads;
    reads.reserve(span.size());
    for (const auto& c : span) {
        slots->push_back(std::make_shared<folded_file>());
        reads.push_back(collect_operation_lines(reader, c, slots->back()));
    }
    return async::when_all(std::move(reads))
        .then(
            [request, span = std::move(span), slots, target_level,
             unchanged = std::move(unchanged)]() -> async::promise<commit_file> {
                const auto& release = slots->back()->release;
                std::size_t first = slots->size();
                while (first > 0 && (*slots)[first - 1]->release == release) {
                    --first;
                }
                if (slots->size() - first < 2) {
                    return async::make_fulfilled_promise(unchanged);
                }
                std::string bytes;
                append_commit_header(bytes, std::string(small_compaction_message), current_client_seconds());
                for (std::size_t i = first; i < slots->size(); ++i) {
                    bytes += (*slots)[i]->lines;
                }
                const auto path =
                    range_file_path(span.back()->file->path, target_level, first_covered_id(*span[first]->file));
                return write_commit_file(bytes, path, request->manager->writer);
            },
            here());
}

// Writes the callback's transaction as the range file over the span; an
// empty transaction declines, and nothing is written.
async::promise<commit_file> write_range_commit(const std::shared_ptr<compaction_request>& request,
                                               std::shared_ptr<transaction> folded, const commit_list& span,
                                               int target_level, const commit_file& unchanged)
{
    if (!folded) {
        return async::make_fulfilled_promise(unchanged);
    }
    const auto path = range_file_path(span.back()->file->path, target_level, first_covered_id(*span.front()->file));
    return write_transaction(*folded, path, request->manager->writer, nullptr);
}

// Hands the fresh snapshot and the span to the committer's callback and
// writes what it returns as the range file.
async::promise<commit_file> compact_through_callback(std::shared_ptr<compaction_request> request, raw_ptr fresh,
                                                     commit_list span, int target_level, commit_file unchanged)
{
    auto held = std::make_shared<commit_list>(std::move(span));
    return snapshot_builder::build(request->manager, std::move(fresh))
        .then(
            [request, held](std::shared_ptr<snapshot> current) {
                return (*request->callback)(std::move(current), std::span<const std::shared_ptr<commit>>(*held));
            },
            here())
        .then(
            [request, held, target_level, unchanged = std::move(unchanged)](std::shared_ptr<transaction> folded) {
                return write_range_commit(request, std::move(folded), *held, target_level, unchanged);
            },
            here());
}

// Chooses the fold for the run as the freshly loaded branch shows it.
async::promise<commit_file> fold_run(std::shared_ptr<compaction_request> request, raw_ptr fresh)
{
    const auto& decided = request->decided->commits;
    const auto& end = decided[request->run.first + request->run.count - 1];
    auto unchanged = *decided.back()->file;
    const int target_level = request->source_level + 1;
    auto span =
        collect_fold_span(*fresh, end->file->path, request->source_level, decided[request->run.first]->file->path);
    // A fold covers exactly the decided run's end, and a level merge all of
    // the decided run; a branch that changed under it is left as it is.
    const bool whole =
        span.size() >= 2 && span.back()->file->path == end->file->path &&
        (request->source_level < 0 || span.front()->file->path == decided[request->run.first]->file->path);
    if (!whole || target_level > last_compaction_level) {
        return async::make_fulfilled_promise(std::move(unchanged));
    }
    if (request->callback) {
        return compact_through_callback(std::move(request), std::move(fresh), std::move(span), target_level,
                                        std::move(unchanged));
    }
    return compact_small_commits(std::move(request), std::move(span), target_level, std::move(unchanged));
}

// Drops the branch's installed raw snapshot and lists the branch again:
// `held` may predate commits that have just appeared below its last id, or
// a range file that changes the version ids after it. The commits the
// listing shares with `held` keep their parsed contents, so a fold parses
// only what it has not seen.
async::promise<raw_ptr> relist_dropping_installed(const std::shared_ptr<commit_files_manager>& manager,
                                                  const std::shared_ptr<branch>& owner,
                                                  std::shared_ptr<const raw_snapshot> held)
{
    owner->set_cached_raw_snapshot(nullptr);
    return load_listed_raw_snapshot(manager, owner, std::nullopt, std::move(held))
        .then([manager](raw_ptr listed) { return resolve_raw_snapshot(manager, std::move(listed), false); }, here());
}

// The branch listed again once the fold's marker is gone, so that the next
// load finds the range file's state installed. A listing that fails leaves
// no state installed, and the next load lists the branch itself.
async::promise<commit_file> relist_after_fold(const std::shared_ptr<commit_files_manager>& manager,
                                              const std::shared_ptr<branch>& owner,
                                              std::shared_ptr<const raw_snapshot> held, commit_file produced)
{
    auto [handle, result] = async::make_promise_handle<commit_file>();
    relist_dropping_installed(manager, owner, std::move(held))
        .then(
            [handle, owner, produced](async::result<raw_ptr>&& r) {
                if (r.has_exception()) {
                    try {
                        std::rethrow_exception(r.exception());
                    } catch (const std::exception& e) {
                        base::log_warning("morvenic", "Listing branch {} after a fold failed: {}", owner->id(),
                                          e.what());
                    } catch (...) {
                        base::log_warning("morvenic", "Listing branch {} after a fold failed", owner->id());
                    }
                    owner->set_cached_raw_snapshot(nullptr);
                }
                handle.set_value(produced);
            },
            here());
    return std::move(result);
}

// Releases the marker once the fold has produced its file, and yields the
// file; a failed fold drops the marker's guard, which removes the marker in
// the background.
async::promise<commit_file> release_compaction_marker(async::promise<commit_file> folded, shared_guard marker)
{
    auto [handle, result] = async::make_promise_handle<commit_file>();
    std::move(folded).then(
        [handle, marker](async::result<commit_file>&& outcome) {
            if (!outcome.has_value()) {
                // Dropping the marker's guard removes the marker in the
                // background.
                if (outcome.has_exception()) {
                    handle.set_exception(outcome.exception());
                } else {
                    handle.cancel();
                }
                return;
            }
            auto file = std::move(outcome.value());
            commit_file_guard::release(std::move(*marker))
                .then(
                    [handle, file](async::result<void>&& released) {
                        if (released.has_exception()) {
                            handle.set_exception(released.exception());
                        } else {
                            handle.set_value(file);
                        }
                    },
                    here());
        },
        here());
    return std::move(result);
}

// The first level (0 to 3) whose run at the branch's tail has outgrown it.
std::optional<int> overfull_level(const raw_snapshot& raw, commit_list& run)
{
    for (int level = 0; level < last_compaction_level; ++level) {
        run = select_level_run(raw, level);
        if (run.size() > folded_run_files) {
            return level;
        }
    }
    return std::nullopt;
}

} // namespace

bool keeps_commit(const branch& owner, const commit& c)
{
    return owner.is_protected(c.stem) || owner.merge_snapshot(c.stem) != nullptr;
}

commit_run trailing_small_commit_run(const raw_snapshot& raw)
{
    const auto n = raw.commits.size();
    const auto owner = raw.owner.lock();
    if (!owner) {
        return {n, 0};
    }
    std::size_t first = n;
    while (first > 0) {
        const auto& c = *raw.commits[first - 1];
        if (!c.file || c.file->kind() != 'm' || keeps_commit(*owner, c)) {
            break;
        }
        --first;
    }
    return {first, n - first};
}

// Never fails: a marker that stays is left for the next compaction, and it
// blocks nothing meanwhile.
async::promise<void> sweep_stale_marker(const std::shared_ptr<storage::writer>& writer, const std::string& path)
{
    auto [handle, result] = async::make_promise_handle<void>();
    // Tested again on the object's own record: a marker written there since
    // by a live compaction stays.
    remove_if_stale(writer, path, stale_marker_seconds)
        .then(
            [handle, path](async::result<stale_sweep>&& r) mutable {
                if (!r.has_value()) {
                    base::log_warning("morvenic", "Could not remove the stale marker {}", path);
                } else if (r.value() == stale_sweep::swept) {
                    base::log_warning("morvenic", "Removed the marker {} of a compaction that never ended", path);
                }
                handle.set_value();
            },
            here());
    return std::move(result);
}

async::promise<void> sweep_stale_markers(const raw_snapshot& raw, const std::shared_ptr<storage::writer>& writer)
{
    std::vector<async::promise<void>> sweeps;
    sweeps.reserve(raw.stale_markers.size());
    for (const auto& marker : raw.stale_markers) {
        sweeps.push_back(sweep_stale_marker(writer, marker.path));
    }
    return async::when_all(std::move(sweeps));
}

async::promise<shared_guard> write_range_marker(const raw_snapshot& raw, const std::shared_ptr<storage::writer>& writer)
{
    if (raw.commits.empty()) {
        throw std::bad_optional_access();
    }
    auto path = raw.commits.back()->file.value().path;
    commit_file::set_client_id(path, 0);
    commit_file::set_kind(path, 'o');
    // A stale marker may bear the very name this compaction's marker takes.
    return sweep_stale_markers(raw, writer)
        .then([writer, path] { return write_commit_file({}, path, writer); }, here())
        .then([writer](commit_file written) { return std::make_shared<commit_file_guard>(writer, std::move(written)); },
              here());
}

async::promise<commit_file> compact_under_marker(std::shared_ptr<compaction_request> request, shared_guard marker)
{
    const auto& end = request->decided->commits[request->run.first + request->run.count - 1];
    const auto base = end->file->commit_id() + 1;
    auto manager = request->manager;
    auto owner = request->owner;
    // The state the fold started from, whose parsed commits the listings
    // after it reuse.
    auto held = std::make_shared<std::shared_ptr<const raw_snapshot>>();
    auto folded =
        wait_for_predecessors(manager, owner->id(), base)
            .then([manager, owner] { return relist_dropping_installed(manager, owner, owner->cached_raw_snapshot()); },
                  here())
            .then(
                [request, held](raw_ptr fresh) {
                    *held = fresh;
                    return fold_run(request, std::move(fresh));
                },
                here())
            .then(
                [owner](commit_file produced) {
                    // The installed state was loaded before the
                    // range file existed, and a range changes the
                    // version ids of every commit after it: no
                    // load may start from it again.
                    if (compaction_level(produced.kind()) >= 0) {
                        owner->set_cached_raw_snapshot(nullptr);
                    }
                    return produced;
                },
                here());
    return release_compaction_marker(std::move(folded), std::move(marker))
        .then(
            [manager, owner, held](commit_file produced) {
                if (compaction_level(produced.kind()) < 0 || !*held) {
                    return async::make_fulfilled_promise(std::move(produced));
                }
                return relist_after_fold(manager, owner, *held, std::move(produced));
            },
            here());
}

async::promise<commit_file> resolve_range_file(std::shared_ptr<commit_files_manager> manager, commit_file file,
                                               std::shared_ptr<branch> owner, std::optional<compactor> callback)
{
    if (compaction_level(file.kind()) < 0) {
        return async::make_fulfilled_promise(std::move(file));
    }
    auto stem = std::string(file.stem());
    return load_raw_snapshot(manager, owner, stem)
        .then(
            [manager, owner, callback = std::move(callback),
             file = std::move(file)](raw_ptr raw) mutable -> async::promise<commit_file> {
                commit_list run;
                const auto level = raw->compactions_in_flight.empty() ? overfull_level(*raw, run) : std::nullopt;
                if (!level) {
                    return async::make_fulfilled_promise(std::move(file));
                }
                const auto first = std::find(raw->commits.begin(), raw->commits.end(), run.front());
                const auto last = std::find(raw->commits.begin(), raw->commits.end(), run.back());
                auto request = std::make_shared<compaction_request>();
                request->manager = manager;
                request->owner = owner;
                request->decided = raw;
                request->callback = callback;
                request->run = {static_cast<std::size_t>(first - raw->commits.begin()),
                                static_cast<std::size_t>(last - first) + 1};
                request->source_level = *level;
                return write_range_marker(*raw, manager->writer)
                    .then([request](shared_guard marker) { return compact_under_marker(request, std::move(marker)); },
                          here())
                    .then(
                        [manager, owner, callback, previous = file.path](commit_file produced) {
                            if (produced.path == previous) {
                                return async::make_fulfilled_promise(std::move(produced));
                            }
                            return resolve_range_file(manager, std::move(produced), owner, callback);
                        },
                        here());
            },
            here());
}

} // namespace morvlog::impl
