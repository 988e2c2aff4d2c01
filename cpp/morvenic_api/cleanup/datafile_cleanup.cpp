// Removing the stored objects that no branch of a writable dataset
// references any more. The run takes no commit-log lock: objects written by
// writers still in flight are protected by the age window instead.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/post_to_main_queue.hpp"
#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/container/frozen_container.hpp"
#include "morvenic_api/dataset/dataset.hpp"

namespace morvenic_api {

using async::targets::main_queue;

namespace {

constexpr std::string_view log_root = "_morvenic_log/";
constexpr std::string_view meta_log = "_morvenic_log/_meta/";
constexpr std::size_t batch_size = 64;

// The directory below the log root that `path` lies in, or empty.
std::string_view log_directory(std::string_view path)
{
    if (!path.starts_with(log_root)) {
        return {};
    }
    const auto rest = path.substr(log_root.size());
    const auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
}

// One run's state, shared by its chained steps, which run one at a time on
// the main queue.
struct cleanup_run {
    cleanup_options options;
    std::shared_ptr<morvenic::dataset> dataset;
    std::shared_ptr<storage::reader> reader;
    std::shared_ptr<storage::writer> writer;
    std::vector<std::shared_ptr<morvenic::branch>> branches;
    std::unordered_set<std::string> live_datafiles;
    std::unordered_set<std::string> live_log_dirs;
    std::unordered_map<std::string, std::string> heads;
    cleanup_report report;
    std::vector<storage::resource_meta> orphans;
};

using run_ptr = std::shared_ptr<cleanup_run>;

async::promise<void> collect_branch(run_ptr run, std::size_t i);

// What the branch's container at its head references: every datafile an
// operation of any version in its history names, and the log directories
// of its own commits and of the parents' commits it still reads.
void add_live_state(cleanup_run& run, const morvenic::branch& b, const morvenic::data_container_view& c)
{
    for (auto& [path, bytes] : c.referenced_files()) {
        run.live_datafiles.insert(std::move(path));
    }
    run.live_log_dirs.insert(b.id());
    if (const auto held = c.snapshot()) {
        run.heads[b.id()] = held->version;
        for (const auto& commit : held->commits) {
            if (commit->file) {
                if (const auto dir = log_directory(commit->file->path); !dir.empty()) {
                    run.live_log_dirs.emplace(dir);
                }
            }
        }
    }
}

async::promise<void> collect_branch(run_ptr run, std::size_t i)
{
    if (i == run->branches.size()) {
        return async::make_fulfilled_void();
    }
    const auto b = run->branches[i];
    if (b->link()) {
        // Its data lives in another dataset's storage.
        run->live_log_dirs.insert(b->id());
        return collect_branch(std::move(run), i + 1);
    }
    return morvenic::data_container_view::open(b, std::nullopt, run->dataset->log)
        .then(
            [run, b, i](std::shared_ptr<morvenic::data_container_view> c) {
                add_live_state(*run, *b, *c);
                c.reset();
                return collect_branch(run, i + 1);
            },
            main_queue());
}

void check_tags(cleanup_run& run)
{
    const auto table = run.dataset->branches();
    for (const auto& [id, b] : table->live) {
        for (const auto& [tag_id, t] : b->tags()) {
            if (t->link) {
                // A link names another dataset; nothing of this one is pinned.
                continue;
            }
            run.live_log_dirs.insert(t->branch_id);
            const auto head = run.heads.find(t->branch_id);
            const bool at_head = head != run.heads.end() && (t->version.empty() || head->second == t->version);
            if (!at_head && !run.options.force) {
                throw std::runtime_error(fmt::format(
                    "cleanup_datafiles refused: tag '{}' pins branch '{}' at version '{}', not the current head; "
                    "its datafiles may not be in the live set. Re-run with force=true to override.",
                    t->name, t->branch_id, t->version));
            }
        }
    }
}

bool is_live(const cleanup_run& run, const std::string& path)
{
    if (const auto dir = log_directory(path); !dir.empty()) {
        return run.live_log_dirs.contains(std::string(dir));
    }
    return run.live_datafiles.contains(path);
}

// Whether the object is never a candidate: the `_meta` log, every other
// top-level name starting with "_" outside a branch's log directory, and the
// lock files a store keeps beside objects it changes conditionally. A lock
// file stays when its object goes (removing it could let two conditional
// writers in at once), so it is the store's bookkeeping, not an object any
// version references.
bool is_protected(std::string_view path)
{
    if (path.starts_with(meta_log) || path.ends_with(".lock")) {
        return true;
    }
    return log_directory(path).empty() && path.starts_with('_');
}

void classify(cleanup_run& run, const storage::resource_meta& object, std::chrono::system_clock::time_point cutoff)
{
    auto& r = run.report;
    ++r.total_objects;
    if (is_protected(object.path) || is_live(run, object.path)) {
        return;
    }
    const auto bytes = static_cast<std::int64_t>(object.size);
    if (object.last_modified > cutoff) {
        ++r.skipped_recent_count;
        r.skipped_recent_bytes += bytes;
        return;
    }
    ++r.orphan_count;
    r.orphan_bytes += bytes;
    if (static_cast<std::int64_t>(r.sample_orphans.size()) < run.options.sample_limit) {
        r.sample_orphans.push_back(object.path);
    }
    run.orphans.push_back(object);
}

async::promise<void> delete_batch(run_ptr run, std::size_t first)
{
    if (first >= run->orphans.size()) {
        return async::make_fulfilled_void();
    }
    const auto end = std::min(first + batch_size, run->orphans.size());
    std::vector<async::promise<bool>> removals;
    removals.reserve(end - first);
    for (std::size_t k = first; k < end; ++k) {
        removals.push_back(run->writer->remove_if_match(run->orphans[k].path, run->orphans[k].etag));
    }
    return async::when_all(std::move(removals))
        .then(
            [run, first, end](std::vector<bool> answers) {
                for (std::size_t k = first; k < end; ++k) {
                    if (answers[k - first]) {
                        ++run->report.deleted_count;
                        run->report.deleted_bytes += static_cast<std::int64_t>(run->orphans[k].size);
                    } else {
                        ++run->report.delete_failures;
                    }
                }
                return delete_batch(run, end);
            },
            main_queue());
}

async::promise<cleanup_report> scan_and_delete(run_ptr run)
{
    check_tags(*run);
    // The files that query results alive in this process still read.
    for (auto& path : morvenic::impl::files_of_live_snapshots()) {
        run->live_datafiles.insert(std::move(path));
    }
    auto& r = run->report;
    r.live_datafiles = static_cast<std::int64_t>(run->live_datafiles.size());
    r.live_log_dirs = static_cast<std::int64_t>(run->live_log_dirs.size());
    r.was_dry_run = run->options.dry_run;
    const auto cutoff = std::chrono::system_clock::now() - std::chrono::seconds(run->options.min_age_seconds);
    return run->reader
        ->list_iter("",
                    [run, cutoff](const storage::meta_list& batch) {
                        for (const auto& object : batch) {
                            classify(*run, object, cutoff);
                        }
                        return true;
                    })
        .then(
            [run]() {
                const auto& r = run->report;
                base::log_info(base::logger_names::root,
                               "cleanup_datafiles: scanned {} objects, {} live datafiles, {} orphans ({} bytes), {} "
                               "skipped within safety window",
                               r.total_objects, r.live_datafiles, r.orphan_count, r.orphan_bytes,
                               r.skipped_recent_count);
                if (run->options.dry_run || run->orphans.empty()) {
                    return async::make_fulfilled_promise(run->report);
                }
                return delete_batch(run, 0).then(
                    [run]() {
                        const auto& done = run->report;
                        base::log_info(base::logger_names::root,
                                       "cleanup_datafiles: deleted {} orphans ({} bytes), {} failures",
                                       done.deleted_count, done.deleted_bytes, done.delete_failures);
                        return run->report;
                    },
                    main_queue());
            },
            main_queue());
}

} // namespace

async::promise<cleanup_report> dataset::cleanup_datafiles(cleanup_options options)
{
    const auto c = container();
    auto reader = c->dataset_reader();
    auto writer = c->dataset_writer();
    if (!reader || !writer) {
        throw std::runtime_error("cleanup_datafiles requires a dataset opened in write mode");
    }
    base::log_info(base::logger_names::root, "cleanup_datafiles: starting ({}), min_age={}s",
                   options.dry_run ? "dry-run" : "DELETE", options.min_age_seconds);
    auto run = std::make_shared<cleanup_run>();
    run->options = options;
    run->dataset = dataset_state_;
    run->reader = std::move(reader);
    run->writer = std::move(writer);
    return async::post_to_main_queue([run]() {
        for (const auto& [id, b] : run->dataset->branches()->live) {
            run->branches.push_back(b);
        }
        return collect_branch(run, 0).then([run]() { return scan_and_delete(run); }, main_queue());
    });
}

} // namespace morvenic_api
