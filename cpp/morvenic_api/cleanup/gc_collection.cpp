/*
 * Moves the candidates of a collection into the trash folder: every file is copied first, and the
 * originals are removed only after all copies have succeeded. collect_candidates checks the armed
 * flag, evicts the branch's cache keys, starts the copies and counts what was removed. The copies
 * run in batches chained through promises, with the state held by shared pointers until the last
 * step. A failed copy ends the chain before the removal, leaving the originals in place and
 * earlier copies in the trash.
 */
#include "morvenic_api/cleanup/gc_collection.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "morvenic_api/cleanup/gc_eviction.hpp"
#include "morvenic_api/dataset/exceptions.hpp"

namespace morvenic_api {

using async::targets::here;

namespace {

// Limits how many files are read and held in memory at the same time.
constexpr std::size_t copy_batch = 32;

// One soft delete; its batches run one after another, each owning the state
// through the shared pointer.
struct copy_run {
    std::shared_ptr<storage::reader> reader;
    std::shared_ptr<storage::writer> writer;
    std::shared_ptr<const std::vector<std::string>> paths;
    std::string log_prefix;
    std::string trash_prefix;
    // In the order of `paths`, since batches run in sequence and append their results;
    // collect_candidates relies on sizes[i] belonging to path i.
    std::vector<std::uint64_t> sizes;
};

async::promise<std::uint64_t> copy_one(const std::shared_ptr<copy_run>& run, const std::string& path)
{
    if (!path.starts_with(run->log_prefix)) {
        // Only files of the branch's own log folder may be collected; any
        // other path would land outside the branch's trash folder.
        return async::make_error_promise<std::uint64_t>(std::make_exception_ptr(
            exception(fmt::format("gc: candidate '{}' is not below '{}'", path, run->log_prefix))));
    }
    // Swaps the log prefix for the trash prefix and keeps the rest. Both prefixes end with a
    // slash, so "_morvenic_log/b1/x" becomes "x" below the trash folder of b1.
    auto target = run->trash_prefix + path.substr(run->log_prefix.size());
    return run->reader->get(path, storage::whole_object, {})
        .then(
            [writer = run->writer, target = std::move(target)](base::read_buffer bytes) {
                // The size must be read before the buffer is moved into `put`.
                const auto size = static_cast<std::uint64_t>(bytes.size());
                return writer->put(target, std::move(bytes))
                    .then([size](storage::resource_meta) { return size; }, here());
            },
            here());
}

async::promise<void> copy_batches(std::shared_ptr<copy_run> run, std::size_t first)
{
    const auto n = run->paths->size();
    if (first >= n) {
        return async::make_fulfilled_void();
    }
    // 70 paths give batches 0-31, 32-63 and 64-69; the next call starts at 70 and ends the chain.
    const auto end = std::min(n, first + copy_batch);
    std::vector<async::promise<std::uint64_t>> copies;
    copies.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) {
        copies.push_back(copy_one(run, (*run->paths)[i]));
    }
    return async::when_all(std::move(copies))
        .then(
            [run, end](std::vector<std::uint64_t> sizes) {
                // The next batch starts only once this one is complete, so at most one batch is in
                // flight.
                run->sizes.insert(run->sizes.end(), sizes.begin(), sizes.end());
                return copy_batches(run, end);
            },
            here());
}

} // namespace

async::promise<std::vector<std::uint64_t>> soft_delete_copies(std::shared_ptr<storage::reader> reader,
                                                              std::shared_ptr<storage::writer> writer,
                                                              std::shared_ptr<const std::vector<std::string>> paths,
                                                              std::string log_prefix, std::string trash_prefix)
{
    auto run = std::make_shared<copy_run>();
    run->reader = std::move(reader);
    run->writer = std::move(writer);
    run->paths = std::move(paths);
    run->log_prefix = std::move(log_prefix);
    run->trash_prefix = std::move(trash_prefix);
    run->sizes.reserve(run->paths->size());
    // The lambda keeps the run alive until the copies are done, then moves the sizes out as their
    // last user.
    return copy_batches(run, 0).then([run]() { return std::move(run->sizes); }, here());
}

async::promise<gc_report> collect_candidates(std::shared_ptr<storage::reader> reader,
                                             std::shared_ptr<storage::writer> writer, std::shared_ptr<gc_report> report,
                                             bool armed)
{
    report->armed = armed;
    if (!armed) {
        base::log_warning(base::logger_names::root, "gc: branch {} is not armed; refusing to collect {} candidates",
                          report->branch, report->candidate_files);
        // gc_collect had set this to false before the armed state was known.
        report->was_dry_run = true;
        return async::make_fulfilled_promise(*report);
    }
    report->soft_deleted = true;
    // Runs before any file is copied or removed, and again after the removal; only this first
    // result reaches the report.
    report->claim_keys_evicted = evict_claim_keys(reader, report->branch) > 0;
    // One constant list serves both the copies and the removal, so exactly the files that were
    // copied are removed.
    auto paths = std::make_shared<const std::vector<std::string>>(report->candidate_paths);
    if (paths->empty()) {
        return async::make_fulfilled_promise(*report);
    }
    const auto log_prefix = fmt::format("{}/{}/", "_morvenic_log", report->branch);
    const auto trash_prefix = fmt::format("{}/{}/", gc_trash_folder, report->branch);
    return soft_delete_copies(reader, writer, paths, log_prefix, trash_prefix)
        .then(
            [reader, writer, report, paths](std::vector<std::uint64_t> sizes) {
                return writer->remove_batch(*paths).then(
                    [reader, report, sizes = std::move(sizes)](icm::vector<bool> removed) {
                        // Each answer belongs to the path at the same position. A file that could
                        // not be removed is counted, not thrown, and its copy stays in the trash.
                        for (std::size_t i = 0; i < removed.size(); ++i) {
                            if (removed[i]) {
                                ++report->deleted_count;
                                // Uses the sizes of the copied bytes, not those of the listing.
                                // Sizes 100, 200, 300 with only the second removal failing add 2
                                // deletions, 400 bytes and 1 failure.
                                report->deleted_bytes += i < sizes.size() ? static_cast<std::int64_t>(sizes[i]) : 0;
                            } else {
                                ++report->delete_failures;
                            }
                        }
                        (void)evict_claim_keys(reader, report->branch);
                        base::log_info(base::logger_names::root,
                                       "gc branch={} floor_base={} deleted={} failures={} soft={} armed=true",
                                       report->branch, report->floor_base, report->deleted_count,
                                       report->delete_failures, report->soft_deleted ? "true" : "false");
                        return *report;
                    },
                    here());
            },
            here());
}

} // namespace morvenic_api
