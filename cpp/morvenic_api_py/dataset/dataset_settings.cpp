// `Dataset`: construction, text forms, identity, modes, versions and
// branches as properties, the per-dataset query settings and the operation
// recorder switch.
//
// Interpreter lock rule: every wait below runs inside a
// py_core::with_lock_released; the main-queue tasks waited for here never
// run on the waiting thread (a Python thread is never the main-queue thread).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "async/post_to_main_queue.hpp"
#include "morvenic/container/branch_settings.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset/dataset_records.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/recording/span.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvenic_api/versions/history.hpp"
#include "morvenic_api/versions/tag.hpp"
#include "morvenic_api_py/dataset/dataset_binding.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "py_core/call_plumbing.hpp"
#include "query_core/search_config.hpp"
#include "storage/dispatch/writer.hpp"

namespace py = pybind11;

namespace morvenic_api_py::dataset_impl {

namespace {

// The object returned by this property is the dataset's own settings value, not a copy, so the
// assignments in the examples change the dataset itself.
constexpr const char* query_config_doc =
    "Query configuration for vector searches on this dataset.\n\nThis configuration applies to all queries executed "
    "on this dataset\nunless overridden by per-query config.\n\nExamples:\n    >>> ds.query_config.accuracy_factor = "
    "20\n    >>> ds.query_config.cluster_search_accuracy_factor = 1.5";
constexpr const char* indexing_config_doc =
    "Index build configuration for this dataset.\n\nExamples:\n    >>> ds.indexing_config.build_multiplier = 6";

// The names follow the order of column_views(). Both text forms pass the returned vector straight
// to fmt::join, which refers to its range rather than copying it, so the temporary has to live
// until the format call ends. Nesting the calls in one expression guarantees that; storing the
// join result in a variable first would not.
std::vector<std::string> column_names(const morvenic_api::dataset& ds)
{
    std::vector<std::string> names;
    for (const auto& column : ds.column_views()) {
        names.push_back(column->name());
    }
    return names;
}

// Takes the Python object rather than the dataset because the address printed at the end is that
// of the Python wrapper, the number CPython's id() gives. Two columns a and b with 3 rows print as
// "Dataset(columns=(a, b), length=3) at 0x..." with the address in hexadecimal.
std::string repr_text(const py::object& self)
{
    auto ds = self.cast<dataset_ptr>();
    return fmt::format("Dataset(columns=({}), length={}) at {:#x}", fmt::join(column_names(*ds), ", "), ds->size(),
                       reinterpret_cast<std::uintptr_t>(self.ptr()));
}

// A new dataset at the writer's location, on its branch "main".
dataset_ptr create_on_writer(const std::shared_ptr<storage::writer>& writer)
{
    return py_core::with_lock_released([&] {
        // The span is opened before the creation starts and is then handed over together with the
        // promise, so it has to be made first and moved last.
        auto span = morvenic_api::make_span("Creating dataset");
        // Creation and opening are chained into one promise, so the calling thread waits once. The
        // second step runs on the main queue and receives the dataset that the first step
        // produced; if creation fails, the waiting caller gets that error.
        auto created = morvenic::dataset::create(writer).then(
            [](std::shared_ptr<morvenic::dataset> ds) {
                return morvenic_api::open_continuation(std::move(ds), "main", plain_dataset_deleter());
            },
            async::continuation_target::main());
        return py_core::wait_blocking(morvenic_api::attach_span(std::move(created), std::move(span)));
    });
}

// Name and description change in a main-queue task: the value at once, the
// staged metadata operation (`Operation` holding the value in `staged`)
// with the next commit.
template <typename Operation>
void stage_identity_change(const dataset_ptr& ds, std::string value, std::string morvenic::dataset_fields::*field,
                           std::string Operation::*staged)
{
    py_core::with_lock_released([&] {
        // The wait can be interrupted and may therefore end before the task has run. For that
        // reason the task owns all it needs: a reference to the dataset, the text by value, and
        // the two member pointers. Capturing the caller's locals by reference would leave it with
        // dangling references.
        py_core::wait_interruptible(async::post_to_main_queue([ds, value = std::move(value), field, staged]() {
            const auto& state = ds->dataset_state();
            // The text is needed twice, here and in the operation below, so both places copy it.
            // Changing the fields first and staging second in the same task keeps the two steps
            // together: no other main-queue task can run between them.
            state->update_fields([&](morvenic::dataset_fields& fields) { fields.*field = value; });
            auto op = std::make_unique<Operation>();
            (*op).*staged = value;
            state->stage(std::move(op));
        }));
    });
}

// The values a refresh or a staged change published last; never a state
// half rebuilt.
std::string field_of(const morvenic_api::dataset& ds, std::string morvenic::dataset_fields::*field)
{
    // Smart pointers offer -> but not ->*, hence the raw pointer from get(). The string is
    // returned by value and copied within this one expression, while whatever fields() returned is
    // still held, so the caller never refers into the published fields.
    return ds.dataset_state()->fields().get()->*field;
}

// The stored time counts nanoseconds since the epoch, while system_clock may tick more coarsely.
// The cast truncates toward zero: with a microsecond clock, 1,500 ns becomes 1 microsecond.
// pybind11's chrono support then turns the time point into a Python datetime.
std::chrono::system_clock::time_point created_time_of(const morvenic_api::dataset& ds)
{
    const std::chrono::nanoseconds since_epoch(ds.dataset_state()->fields()->created_time);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// The branch record the container has open, as the branch table holds it.
morvenic_api::branch current_branch_of(const dataset_ptr& ds)
{
    return py_core::with_lock_released([&] {
        // The container's branch and the branch table are read in one main-queue task, so the id
        // and the record looked up with it belong to the same moment with respect to other
        // main-queue work.
        return py_core::wait_blocking(async::post_to_main_queue([ds]() {
            const auto id = ds->container()->branch()->id();
            auto found = ds->dataset_state()->branch_by_id(id);
            if (!found) {
                // Thrown inside the task, this travels through the promise and is raised again in
                // the thread that waits. It covers a container whose branch id has no record in
                // the table.
                throw morvenic::branch_not_found_exception(id);
            }
            return morvenic_api::branch(std::move(found));
        }));
    });
}

void define_construction_and_text(dataset_class& cls)
{
    // With none(false), pybind11 rejects None with a TypeError before create_on_writer runs, so
    // the factory does not have to test for a null writer. The shared_ptr it returns becomes the
    // holder of the new Python object.
    cls.def(py::init(&create_on_writer), py::arg("writer").none(false));
    cls.def("__str__", [](const morvenic_api::dataset& ds) { return summary_text(ds); });
    cls.def("__repr__", &repr_text);
}

void define_identity_and_modes(dataset_class& cls)
{
    // Reading this property waits on a promise just as setting it does, so both directions release
    // the interpreter lock. They take the dataset_ptr rather than a plain reference, as do the
    // other members here that wait through a lambda.
    cls.def_property(
        "auto_commit_enabled",
        [](const dataset_ptr& ds) {
            return py_core::with_lock_released([&] { return py_core::wait_blocking(ds->auto_commit_enabled()); });
        },
        [](const dataset_ptr& ds, bool enabled) {
            py_core::with_lock_released([&] { py_core::wait_blocking(ds->set_auto_commit_enabled(enabled)); });
        });
    cls.def_property_readonly(
        "id", [](const morvenic_api::dataset& ds) { return field_of(ds, &morvenic::dataset_fields::id); });
    // The getter reads the published fields and the setter waits for the task that changes them.
    // After ds.name = "x" returns, ds.name therefore gives "x" even though the metadata operation
    // is still only staged for the next commit.
    cls.def_property(
        "name", [](const morvenic_api::dataset& ds) { return field_of(ds, &morvenic::dataset_fields::name); },
        [](const dataset_ptr& ds, std::string name) {
            stage_identity_change(ds, std::move(name), &morvenic::dataset_fields::name,
                                  &morvenic::impl::set_name_op::name);
        });
    // The mode is read from the container but set through the dataset, so a change passes through
    // the dataset's own method instead of going to the container directly. The same holds for
    // compaction_mode below.
    cls.def_property(
        "indexing_mode", [](const morvenic_api::dataset& ds) { return ds.container()->indexing_mode(); },
        [](morvenic_api::dataset& ds, morvenic::indexing_mode mode) { ds.set_indexing_mode(mode); });
    cls.def_property(
        "compaction_mode", [](const morvenic_api::dataset& ds) { return ds.container()->compaction_mode(); },
        [](morvenic_api::dataset& ds, morvenic::compaction_mode mode) { ds.set_compaction_mode(mode); });
    cls.def_property(
        "description",
        [](const morvenic_api::dataset& ds) { return field_of(ds, &morvenic::dataset_fields::description); },
        [](const dataset_ptr& ds, std::string description) {
            stage_identity_change(ds, std::move(description), &morvenic::dataset_fields::description,
                                  &morvenic::impl::set_description_op::description);
        });
    cls.def_property_readonly("created_time", &created_time_of);
}

void define_versions_and_branches(dataset_class& cls)
{
    cls.def_property_readonly("version", [](const morvenic_api::dataset& ds) { return ds.version(); });
    // The history reads the branch state under its lock, which a native
    // thread may hold while it waits for the interpreter lock, and may read
    // the headers of folded commits from storage.
    cls.def_property_readonly("history", [](const morvenic_api::dataset& ds) {
        return py_core::with_lock_released([&] { return py_core::wait_blocking(ds.read_history()); });
    });
    cls.def_property_readonly(
        "num_active_commits",
        [](const morvenic_api::dataset& ds) -> std::size_t {
            // The snapshot is kept in a local so that the one tested for null is also the one
            // counted, even if the container loads another meanwhile. With no snapshot loaded the
            // count is 0 rather than an error.
            const auto loaded = ds.container()->snapshot();
            return loaded ? morvlog::active_commit_files(*loaded) : 0;
        },
        "Number of physical commit files at HEAD that the current branch's\nversion depends on \u2014 the count "
        "vacuum / heavy_compact coalesce, and\nwhat drives storage-layer read cost.\n\nDistinct from "
        "``len(ds.history)``, which counts the full version\nchain (including commits superseded by light "
        "compaction markers).\nReads from the loaded snapshot \u2014 same view as ``num_rows`` / no\nextra I/O.  "
        "Use this to gauge whether a vacuum is warranted.");
    // Unlike the plain value properties around it, this one queues a task and waits for it, so
    // each access takes a round trip through the main queue.
    cls.def_property_readonly("current_branch", &current_branch_of);
    cls.def_property_readonly("branches", [](morvenic_api::dataset& ds) { return std::move(*ds.branches()); });
    cls.def_property_readonly("tags", [](const morvenic_api::dataset& ds) { return ds.tags(); });
}

void define_query_settings_and_recorder(dataset_class& cls)
{
    // Aliasing owners: the settings object reaches the dataset's own value
    // and keeps the dataset alive.
    cls.def_property_readonly(
        "query_config",
        [](const dataset_ptr& ds) { return std::shared_ptr<query_core::search_config>(ds, &ds->query_config()); },
        query_config_doc);
    // Since the returned pointer shares ownership with the dataset, cfg = ds.indexing_config stays
    // usable after del ds. It also means the dataset is not released until the last such settings
    // object is gone.
    cls.def_property_readonly(
        "indexing_config",
        [](const dataset_ptr& ds) { return std::shared_ptr<query_core::index_build_config>(ds, &ds->build_config()); },
        indexing_config_doc);
    cls.def("start_logging", [](morvenic_api::dataset& ds) { ds.start_logging(); });
    // Stopping waits for the recorder's queued writes: not with the lock held.
    cls.def("stop_logging", [](morvenic_api::dataset& ds) { py_core::with_lock_released([&] { ds.stop_logging(); }); });
    cls.def_property_readonly("logging_enabled", [](const morvenic_api::dataset& ds) { return ds.is_logging(); });
}

} // namespace

// Joins the names with a bare comma, where repr_text uses a comma and a space: columns a and b
// with 3 rows give "Dataset(columns=(a,b), length=3)". It sits outside the unnamed namespace so
// that other sources can call it.
std::string summary_text(const morvenic_api::dataset& ds)
{
    return fmt::format("Dataset(columns=({}), length={})", fmt::join(column_names(ds), ","), ds.size());
}

// The four groups add members to the same class object. pybind11 treats a repeated def of one name
// as an overload, but the groups use distinct names, so their order does not affect the result. A
// new member must keep its name distinct as well, unless an overload is intended.
void define_settings(dataset_class& cls)
{
    define_construction_and_text(cls);
    define_identity_and_modes(cls);
    define_versions_and_branches(cls);
    define_query_settings_and_recorder(cls);
}

} // namespace morvenic_api_py::dataset_impl
