/*
 * Runs the analysis, the arming and the collection of one branch's commit files. Each entry point
 * first captures the container's state and checks the reader or writer in the caller, so those
 * errors are thrown from the call, while later ones come through the promise. The branch is looked
 * up only once the background task runs. gc_collect builds on gc_candidates: it waits for the
 * report, looks the branch up again, and hands the candidates over for removal. A branch has to be
 * armed by gc_arm beforehand, otherwise the collection ends as a dry run.
 */
#include "morvenic_api/cleanup/gc.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset/dataset_records.hpp"
#include "morvenic_api/cleanup/gc_analysis.hpp"
#include "morvenic_api/cleanup/gc_armed.hpp"
#include "morvenic_api/cleanup/gc_collection.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvlog/commit/commit_index.hpp"
#include "morvlog/commit/transaction.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/operations/maintenance_operations.hpp"

namespace morvenic_api {

using async::targets::here;

namespace {

// What one call captured before it queued its work.
struct gc_request {
    std::shared_ptr<morvenic::dataset> dataset;
    // Only its id is used later; the branch record itself is fetched again from the dataset.
    std::shared_ptr<morvlog::branch> current;
    std::shared_ptr<storage::reader> reader;
    std::shared_ptr<storage::writer> writer;
    // Empty means the branch that was current when the request was captured.
    std::optional<std::string> branch;
    gc_options options;
};

// Reads the container once, in the caller, so the task works with the branch, reader and writer of
// the moment of the call even if the container has moved on before the queue gets to it.
std::shared_ptr<gc_request> capture(const std::shared_ptr<dataset>& ds, std::optional<std::string> branch,
                                    gc_options options)
{
    const auto c = ds->container();
    auto request = std::make_shared<gc_request>();
    request->dataset = ds->dataset_state();
    request->current = c->branch();
    request->reader = c->dataset_reader();
    request->writer = c->dataset_writer();
    request->branch = std::move(branch);
    request->options = options;
    return request;
}

// The named branch (the branch table's not-found error), else the current
// one; null when there is none.
std::shared_ptr<morvenic::branch> resolve_branch(const gc_request& request)
{
    if (request.branch) {
        return morvenic::branches(request.dataset).find_branch(*request.branch);
    }
    return request.current ? request.dataset->branch_by_id(request.current->id()) : nullptr;
}

// Runs `step` as the first task of a chain on the background queue.
template <typename F>
auto on_background(F step)
{
    // The empty first task only brings the chain onto the queue. A promise returned by `step` is
    // flattened, so callers get promise<T> and not a promise of a promise.
    return async::run_on_bg_queue(async::general_bg_queue(), [] {}).then(std::move(step), here());
}

// Wall-clock time, because is_settled subtracts file modification times from it; both must be
// nanoseconds of the same epoch.
std::int64_t now_nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Pins are gathered before the listing is requested, so a refusal costs no storage access. The
// report is shared because the listing step fills it after this function has returned.
async::promise<gc_report> compute_gc_floor(const std::shared_ptr<gc_request>& request)
{
    const auto b = resolve_branch(*request);
    if (!b) {
        throw std::runtime_error("gc_candidates: branch not found");
    }
    auto report = std::make_shared<gc_report>();
    report->branch = b->id();
    report->mode = std::string(gc_mode_text(gc_mode_from_environment()));
    // An analysis by itself removes nothing; gc_collect overwrites this flag once it knows whether
    // it may collect.
    report->was_dry_run = true;
    const auto roots = std::make_shared<gc_roots>(gc_pinned_roots(*b, *request->dataset->branches()));
    report->roots = static_cast<std::int64_t>(roots->bases.size());
    // One pin without a readable commit base blocks the whole branch, since nothing tells which
    // commit it protects. The report goes back with no candidates.
    if (roots->refused) {
        report->pinned_refusal = true;
        base::log_warning(base::logger_names::root,
                          "gc_shadow branch={} refused: a pinned version does not name a commit base", b->id());
        return async::make_fulfilled_promise(*report);
    }
    return morvlog::impl::list_folder_commit_files(request->reader, morvlog::branch_log_prefix(b->id()))
        .then(
            [request, report, roots](std::vector<morvlog::commit_file> listed) {
                // The clock is read after the listing has arrived, so waiting for the storage does
                // not make files look younger than they are.
                analyze_commit_files(std::move(listed), roots->bases, request->options, now_nanoseconds(), *report);
                return *report;
            },
            here());
}

} // namespace

async::promise<gc_report> gc_candidates(std::shared_ptr<dataset> ds, std::optional<std::string> branch,
                                        gc_options options)
{
    auto request = capture(ds, std::move(branch), options);
    if (!request->reader) {
        throw std::runtime_error("gc_candidates requires a readable dataset");
    }
    return on_background([request] { return compute_gc_floor(request); });
}

// Arming again is harmless: the snapshot is checked first and an armed branch gets no second
// commit.
async::promise<void> gc_arm(std::shared_ptr<dataset> ds, std::optional<std::string> branch, gc_options options)
{
    auto request = capture(ds, std::move(branch), options);
    if (!request->writer) {
        throw std::runtime_error("gc_arm requires a dataset opened in write mode");
    }
    return on_background([request]() -> async::promise<void> {
        std::shared_ptr<morvlog::branch> b = resolve_branch(*request);
        if (!b) {
            throw std::runtime_error("gc_arm: branch not found");
        }
        const auto log = request->dataset->log;
        return is_gc_armed(log, b).then(
            [request, log, b](bool armed) -> async::promise<void> {
                if (armed) {
                    return async::make_fulfilled_void();
                }
                auto t = log->begin_transaction(b);
                // The level and grace of this call are stored in the operation. A branch that is
                // already armed keeps the values of its earlier operation.
                t->operations.push_back(std::make_unique<morvenic::impl::gc_armed_op>(
                    request->options.min_compaction_level, request->options.grace_seconds));
                // Logged before the commit is sent, so the line also appears when the commit then
                // fails.
                base::log_warning(base::logger_names::root,
                                  "gc: ARMING branch {} \u2014 binaries without the gcArmed operation will no longer "
                                  "open it",
                                  b->id());
                return log->commit(std::move(t)).then([](std::string) {}, here());
            },
            here());
    });
}

async::promise<gc_report> gc_collect(std::shared_ptr<dataset> ds, std::optional<std::string> branch, gc_options options)
{
    // `branch` is copied here, not moved, because the analysis below still needs it.
    auto request = capture(ds, branch, options);
    if (!request->reader || !request->writer) {
        throw std::runtime_error("gc_collect requires a dataset opened in write mode");
    }
    // Decided before the analysis is queued, so a change of the environment while it runs does not
    // turn a dry run into a collection.
    const bool collect_allowed = gc_mode_from_environment() == gc_mode::collect && !options.dry_run;
    return gc_candidates(ds, std::move(branch), options)
        .then(
            [request, collect_allowed](gc_report analysed) -> async::promise<gc_report> {
                auto report = std::make_shared<gc_report>(std::move(analysed));
                report->was_dry_run = !collect_allowed;
                // When collecting is allowed but there is nothing to remove, the report returns
                // here with was_dry_run false and no deletions counted.
                if (!collect_allowed || report->candidate_stems.empty() || report->pinned_refusal) {
                    return async::make_fulfilled_promise(*report);
                }
                std::shared_ptr<morvlog::branch> b = resolve_branch(*request);
                if (!b) {
                    throw std::runtime_error("gc_candidates: branch not found");
                }
                if (b->id() != report->branch) {
                    // The name was rebound to another branch since the
                    // analysis: its candidates belong to a branch that is no
                    // longer the one asked for.
                    throw exception("gc_collect: the branch changed during the collection");
                }
                return is_gc_armed(request->dataset->log, b)
                    .then(
                        [request, report](bool armed) {
                            // An unarmed branch is not an error here: collect_candidates sets the
                            // report back to a dry run and returns it.
                            return collect_candidates(request->reader, request->writer, report, armed);
                        },
                        here());
            },
            here());
}

} // namespace morvenic_api
