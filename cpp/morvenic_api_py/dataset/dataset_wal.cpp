// `Dataset`'s write-ahead-log members: the fold settings and the observed
// rates (plain values of the data container, read and set under its state
// lock), the publish and the two folds.
//
// Interpreter lock rule: values are converted with the lock held; the
// publish and the folds run as main-queue tasks and are waited for with the
// lock released.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "async/post_to_main_queue.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/wal/wal_fold.hpp"
#include "morvenic/wal/wal_fold_plan.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "morvenic/wal/wal_rate_tracker.hpp"
#include "morvenic_api/recording/debug_log.hpp"
#include "morvenic_api/transfer/wal_publish.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/object_to_array.hpp"

namespace py = pybind11;

namespace morvenic_api_py::dataset_impl {

namespace {

constexpr const char* fold_now_doc =
    "Fold the staging WAL into the log and wait (D5 barrier). No-op when\nthe WAL flag is off or nothing is staged.";
constexpr const char* fold_if_due_doc =
    "Fold the staging WAL only if a trigger (count/bytes) is crossed;\nthe count trigger honours the adaptive "
    "threshold when enabled. This\nis the inline-fold check a committing backend runs after a publish.\nReturns "
    "True iff a fold committed.";
constexpr const char* calibration_doc =
    "Adaptive-fold calibration: F (fixed fold cost, ms) and h_per_read\n(per-entry refresh cost, ms). Seeded from W4 "
    "(60 / 0.3).";

// Reads or changes the WAL state of the dataset's container under its lock.
template <typename F>
auto with_wal_state(const morvenic_api::dataset& ds, F&& f)
{
    // The local pointer keeps the container alive while its state is in use. The inner lambda
    // returns by value, so a getter's result is copied before the lock is dropped and no reference
    // into the guarded state escapes. Setters pass a callable that returns nothing, which the same
    // return statement allows.
    const auto c = ds.container();
    return c->with_state([&] { return f(morvenic::impl::wal_state_locked(*c)); });
}

// Runs the fold on the main queue and waits; the lock is released.
bool fold_blocking(morvenic_api::dataset& ds, bool force, const char* operation)
{
    return py_core::with_lock_released([&] {
        // The call is recorded before the fold is queued, so the record is attempted whatever the
        // fold's outcome, including a fold that finds nothing to do.
        if (ds.is_logging()) {
            morvenic_api::debug_log::record(ds, operation, icm::json::object({}));
        }
        // The task holds the container by shared pointer and does not use ds, which is only a
        // reference owned by the caller. force is true from fold_now, and false from fold_if_due,
        // where the triggers decide.
        auto folded = async::post_to_main_queue(
            [c = ds.container(), force]() { return morvenic::impl::fold_staged_wal(c, force); });
        return py_core::wait_blocking(std::move(folded));
    });
}

} // namespace

void define_wal(dataset_class& cls)
{
    cls.def_property(
        "wal_read_enabled", [](const morvenic_api::dataset& ds) { return ds.container()->wal_read_enabled(); },
        [](morvenic_api::dataset& ds, bool enabled) { ds.set_wal_read_enabled(enabled); });
    // This is the configured limit, stored as given. With adaptive folding on, the limit in force
    // can differ from it and is read through wal_effective_fold_max_entries.
    cls.def_property(
        "wal_fold_max_entries",
        [](const morvenic_api::dataset& ds) {
            return with_wal_state(ds, [](const auto& s) { return s.fold_max_entries; });
        },
        [](morvenic_api::dataset& ds, std::int64_t value) {
            with_wal_state(ds, [&](auto& s) { s.fold_max_entries = value; });
        });
    cls.def_property(
        "wal_fold_adaptive",
        [](const morvenic_api::dataset& ds) {
            return with_wal_state(ds, [](const auto& s) { return s.fold_adaptive; });
        },
        [](morvenic_api::dataset& ds, bool value) { with_wal_state(ds, [&](auto& s) { s.fold_adaptive = value; }); });
    cls.def(
        "set_wal_fold_calibration",
        [](morvenic_api::dataset& ds, double fixed_cost_ms, double holding_cost_per_entry_ms) {
            // Both costs are written under one hold of the state lock, so a reader that takes the
            // lock never sees a new fixed cost paired with an old per-entry cost. Two separate
            // setters would lose that.
            with_wal_state(ds, [&](auto& s) {
                s.fixed_cost_ms = fixed_cost_ms;
                s.holding_cost_per_entry_ms = holding_cost_per_entry_ms;
            });
        },
        py::arg("fixed_cost_ms"), py::arg("holding_cost_per_entry_ms"), calibration_doc);
    cls.def_property_readonly("wal_effective_fold_max_entries", [](const morvenic_api::dataset& ds) {
        return morvenic::impl::effective_fold_max_entries(*ds.container());
    });
    // The tracker is given the moment of the read, taken from the steady clock, so adjustments of
    // the system time do not distort the rate. The refresh rate below is read in the same way.
    cls.def_property_readonly("wal_observed_publish_rate", [](const morvenic_api::dataset& ds) {
        return ds.container()->publish_rate_tracker().observed_rate(morvenic::impl::steady_clock_ns());
    });
    cls.def_property_readonly("wal_observed_refresh_rate", [](const morvenic_api::dataset& ds) {
        return ds.container()->refresh_rate_tracker().observed_rate(morvenic::impl::steady_clock_ns());
    });
    cls.def(
        "publish_wal_insert",
        [](morvenic_api::dataset& ds, const std::map<std::string, py::object>& data) {
            // Conversion touches Python objects and so happens before the lock is released. All
            // columns are converted before anything is published: if the second of three values
            // cannot be converted, the exception leaves here with no publish started. The map's
            // keys are unique, so emplace drops no column.
            std::map<std::string, nd::array> columns;
            for (const auto& [name, value] : data) {
                columns.emplace(name, py_core::object_to_array(value));
            }
            // From here on only the native arrays are used; the Python objects in data must not be
            // touched until the lock is back.
            return py_core::with_lock_released([&] {
                return py_core::wait_blocking(
                    morvenic_api::publish_wal_insert(ds.container(), std::move(columns), std::string()));
            });
        },
        py::arg("data"));
    // The lambda drops the result of fold_blocking, so fold_now returns None in Python, while
    // fold_if_due below passes the bool on to the caller.
    cls.def(
        "fold_now", [](morvenic_api::dataset& ds) { fold_blocking(ds, true, "fold_now"); }, fold_now_doc);
    cls.def(
        "fold_if_due", [](morvenic_api::dataset& ds) { return fold_blocking(ds, false, "fold_if_due"); },
        fold_if_due_doc);
}

} // namespace morvenic_api_py::dataset_impl
