#pragma once

// The pieces the `Dataset` definition is assembled from. Each adds its
// members to the class in registration order; the bodies that wait follow
// the calling order of the module's bindings: convert the arguments with the
// interpreter lock held, release the lock, start the operation, wait
// (py_core/call_plumbing.hpp), take the lock back, convert the result.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_api/dataset/dataset.hpp"

namespace morvenic_api_py::dataset_impl {

using dataset_ptr = std::shared_ptr<morvenic_api::dataset>;
using dataset_class = pybind11::class_<morvenic_api::dataset, heimdall::dataset_view, dataset_ptr>;

// `branch` when given, else the name of the branch the dataset has open
// (read on the main queue); `morvenic::branch_not_found_exception` when that
// branch is no longer listed.
async::promise<std::string> branch_or_current(const dataset_ptr& ds, std::optional<std::string> branch);

// __init__(writer), __str__, __repr__, auto_commit_enabled, id, name,
// indexing_mode, compaction_mode, description,
// created_time, version, history, num_active_commits, current_branch,
// branches, tags, query_config, indexing_config, start_logging,
// stop_logging, logging_enabled.
void define_settings(dataset_class& cls);

// add_column, remove_column, rename_column, schema.
void define_columns(dataset_class& cls);

// Runs a column change as a main-queue task, so that it is serialised with
// the other work on the dataset, and waits for it with the interpreter lock
// released.
void run_column_change(const dataset_ptr& ds, std::function<void(morvenic_api::dataset&)> change);

// _datafiles, _datafiles_report.
void define_introspection(dataset_class& cls);

// branch, tag, commit, commit_async, build_indexes, build_indexes_async,
// rollback, rollback_async.
void define_versions(dataset_class& cls);

// merge, revert_to, revert_to_async, _rebuild, _rebuild_async.
void define_merges(dataset_class& cls);
// compact, compact_async, _heavy_compact.
void define_compaction(dataset_class& cls);
// push, push_async, pull, pull_async.
void define_transfer(dataset_class& cls);

// __iter__, the five __getitem__ overloads, delete, the three append
// overloads.
void define_rows(dataset_class& cls);

// set_creds_key, creds_key, __getstate__, __setstate__, refresh,
// refresh_async.
void define_state(dataset_class& cls);

// wal_read_enabled, wal_fold_max_entries, wal_fold_adaptive,
// set_wal_fold_calibration, wal_effective_fold_max_entries,
// wal_observed_publish_rate, wal_observed_refresh_rate, publish_wal_insert,
// fold_now, fold_if_due.
void define_wal(dataset_class& cls);

// The text of `str(ds)`: "Dataset(columns=({}), length={})", the column
// names joined by ",".
std::string summary_text(const morvenic_api::dataset& ds);

} // namespace morvenic_api_py::dataset_impl
