// `ReadOnlyDataset` and the module functions that open one.
//
// Interpreter lock rule: the bodies convert their arguments with the lock
// held, start and wait for the native operation inside with_lock_released
// (wait_blocking / wait_interruptible), and convert the result once the lock
// is back. No wait here is made with the lock held.

#include "morvenic_api_py/dataset/read_only_dataset_binding.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include "async/post_to_main_queue.hpp"
#include "heimdall/column_view.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset_view.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/dataset/read_only_services.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvenic_api/versions/history.hpp"
#include "morvenic_api/versions/view_chain.hpp"
#include "morvenic_api_py/module/report_bindings.hpp"
#include "morvenic_api_py/storage/storage_binding.hpp"
#include "morvenic_api_py/views/view_access.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future_core_impl.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using read_only_dataset = morvenic_api::read_only_dataset;
using ro_ptr = std::shared_ptr<read_only_dataset>;
using optional_token = std::optional<std::string>;

// get_state writes this tag and set_state requires it, so changing the text makes existing pickles
// unreadable. The writable Dataset uses the tag "dataset", which is why neither class accepts the
// other's state.
constexpr const char* state_type = "read_only_dataset";

constexpr const char* query_config_doc = "Query configuration for this dataset.\n\n"
                                         "Examples:\n"
                                         "    >>> ds.query_config.accuracy_factor = 20\n"
                                         "    >>> ds.query_config.cluster_search_accuracy_factor = 1.5";

// Converts the result of an asynchronous open for the future made in open_read_only_async. It
// creates a Python object and therefore needs the interpreter lock. The pointer is moved, so the
// Python object takes over this reference.
py::object dataset_to_python(ro_ptr&& ds)
{
    return py::cast(std::move(ds));
}

std::string column_names(const read_only_dataset& ds)
{
    std::string out;
    // A flag is used instead of testing whether out is empty, because a first column with an empty
    // name would leave out empty and lose its separator. Columns a and b give "a, b"; no columns
    // give an empty text.
    bool first = true;
    for (const auto& column : ds.column_views()) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += column->name();
    }
    return out;
}

// Both text forms of this class share column_names, so the separator is a comma and a space in
// each: "ReadOnlyDataset(columns=(a, b), length=3)".
std::string summary_text(const read_only_dataset& ds)
{
    return fmt::format("ReadOnlyDataset(columns=({}), length={})", column_names(ds), ds.size());
}

std::string repr_text(const py::object& self)
{
    // Casting to a const reference reads the native object without copying it. The reference stays
    // valid because self holds the Python object for the whole call.
    const auto& ds = self.cast<const read_only_dataset&>();
    return fmt::format("ReadOnlyDataset(columns=({}), length={}) at {:#x}", column_names(ds), ds.size(),
                       reinterpret_cast<std::uintptr_t>(self.ptr()));
}

// Converts the stored nanoseconds to the system clock's own tick, dropping any remainder finer
// than that tick, because a time_point of that clock accepts no finer duration without an explicit
// cast.
std::chrono::system_clock::time_point created_time_of(const read_only_dataset& ds)
{
    const std::chrono::nanoseconds since_epoch(ds.dataset->fields()->created_time);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

ro_ptr open_on_reader(const std::shared_ptr<storage::reader>& reader)
{
    // The constructor argument is declared without none(false), so None can arrive here as a null
    // pointer. It is turned into a TypeError before any opening starts.
    if (!reader) {
        throw py::type_error("ReadOnlyDataset() needs a storage Reader");
    }
    ro_ptr opened;
    opened = py_core::with_lock_released(
        [&] { return py_core::wait_blocking(morvenic_api::open_read_only_from_reader(reader)); });
    // A null result must not become the holder of a Python object. The text is the one pybind11
    // itself uses when a factory returns null.
    if (!opened) {
        throw py::type_error("pybind11::init(): factory function returned nullptr");
    }
    return opened;
}

// The location descriptor with the class tag. Secrets never enter it: the
// container leaves them out of its location.
py::tuple get_state(const ro_ptr& self)
{
    std::string text;
    // The descriptor is built, tagged and dumped to text within one main-queue task, so only a
    // plain string crosses back to the calling thread. The task holds its own reference to the
    // dataset through self.
    text = py_core::with_lock_released([&] {
        return py_core::wait_blocking(async::post_to_main_queue([self]() {
            auto location = self->to_json();
            location.set("type", icm::json(state_type));
            return location.dump();
        }));
    });
    // The state is a tuple of one string, made once the interpreter lock is back; set_state reads
    // it from position 0.
    return py::make_tuple(text);
}

ro_ptr set_state(const py::tuple& state)
{
    auto text = state[0].cast<std::string>();
    auto parsed = icm::json::parse(text);
    // The order of the tests matters: the value must be an object before a key is looked up, and
    // the tag must be a string before it is read as one. A list fails the first test, {"type": 5}
    // the second, and {"type": "dataset"} the last.
    if (!parsed.is_object() || !parsed["type"].is_string() || parsed["type"].get_string() != state_type) {
        throw std::runtime_error("Invalid state!");
    }
    // The branch at the version the pickled dataset showed; only dataset
    // URL schemes are opened.
    return py_core::with_lock_released(
        [&] { return py_core::wait_blocking(morvenic_api::open_read_only_from_location(parsed)); });
}

// The branch record the container shows, as the dataset's branch table held
// it; read on the main queue, where a refresh rebuilds that table.
morvenic_api::branch_view current_branch_of(const ro_ptr& self)
{
    return py_core::with_lock_released([&] {
        // The branch_view is built inside the task, so the waiting thread receives a finished
        // value and does not read the table itself. An id without a record raises
        // branch_not_found_exception in the caller, by way of the promise.
        return py_core::wait_blocking(async::post_to_main_queue([self]() {
            const auto& id = self->container->branch()->id();
            auto found = self->dataset->branch_by_id(id);
            if (!found) {
                throw morvenic::branch_not_found_exception(id);
            }
            return morvenic_api::branch_view(std::move(found));
        }));
    });
}

// Expects the class to be registered already and only adds members to it. Each def returns the
// class, which is what lets them form one chain. The __iter__ entry passes on both the native
// pointer and the Python object it came from.
void define_members(py::class_<read_only_dataset, ro_ptr>& cls)
{
    cls.def(py::init(&open_on_reader), py::arg("reader"))
        .def("__str__", [](const read_only_dataset& self) { return summary_text(self); })
        .def("__repr__", &repr_text)
        .def("__iter__", [](const py::object& self) { return view_iter(self.cast<ro_ptr>(), self); })
        .def(py::pickle(&get_state, &set_state))
        .def("refresh",
             [](const ro_ptr& self) {
                 // The refresh is started while the interpreter lock is still held, and only the
                 // wait releases it. refresh_async starts it in the same way and wraps the promise
                 // instead of waiting.
                 auto refreshing = refresh_in_place(self);
                 py_core::with_lock_released([&] { py_core::wait_interruptible(std::move(refreshing)); });
             })
        .def("refresh_async", [](const ro_ptr& self) { return py_core::make_future_void(refresh_in_place(self)); })
        .def_property_readonly("id", [](const read_only_dataset& self) { return self.dataset->fields()->id; })
        .def_property_readonly("creds_key", [](const read_only_dataset& self) { return self.container->creds_key(); })
        .def_property_readonly("name", [](const read_only_dataset& self) { return self.dataset->fields()->name; })
        .def_property_readonly("description",
                               [](const read_only_dataset& self) { return self.dataset->fields()->description; })
        .def_property_readonly("created_time", &created_time_of)
        .def_property_readonly("version", [](const read_only_dataset& self) { return self.version(); })
        .def_property_readonly("history",
                               [](const read_only_dataset& self) {
                                   // Reading the history yields a promise, so the wait is made
                                   // without the interpreter lock. The conversion to Python
                                   // happens after the lambda returns, with the lock held again.
                                   return py_core::with_lock_released(
                                       [&] { return py_core::wait_blocking(self.read_history()); });
                               })
        .def_property_readonly("_reader",
                               [](const read_only_dataset& self) { return self.container->dataset_reader(); })
        .def_property_readonly("schema", [](const read_only_dataset& self) { return self.schema(); })
        .def_property_readonly("current_branch", &current_branch_of)
        .def_property_readonly("_datafiles",
                               [](const read_only_dataset& self) { return self.container->referenced_files(); })
        .def_property_readonly("_datafiles_report",
                               [](const read_only_dataset& self) {
                                   // The report is computed directly, with no promise involved,
                                   // but still with the lock released so that other Python threads
                                   // can run meanwhile. Building the Python form needs the lock,
                                   // so it is a separate step after the release ends.
                                   morvenic::datafiles_report_map report;
                                   report =
                                       py_core::with_lock_released([&] { return self.container->datafiles_report(); });
                                   return datafiles_report_to_python(std::move(report));
                               })
        .def_property_readonly(
            "query_config",
            // Aliases the dataset's own settings and keeps the dataset alive.
            [](const ro_ptr& self) { return std::shared_ptr<query_core::search_config>(self, &self->query_config); },
            query_config_doc);
}

py::object open_read_only(const std::string& url, const optional_creds& creds, const optional_token& token)
{
    // Credentials are converted while the interpreter lock is held; the opening below then works
    // with native values only.
    auto options = to_credentials(creds);
    ro_ptr opened;
    // This wait can be interrupted, unlike the one in the class constructor, which uses
    // wait_blocking. The result is turned into a Python object only after the lock has been taken
    // again.
    opened = py_core::with_lock_released(
        [&] { return py_core::wait_interruptible(morvenic_api::open_read_only(url, options, token)); });
    return py::cast(std::move(opened));
}

std::shared_ptr<py_core::typed_future_wrapper> open_read_only_async(const std::string& url, const optional_creds& creds,
                                                                    const optional_token& token)
{
    auto options = to_credentials(creds);
    async::promise<ro_ptr> opening;
    // Only the start happens here, so an error thrown while starting is raised at the call and not
    // through the future.
    opening = py_core::with_lock_released([&] { return morvenic_api::open_read_only(url, options, token); });
    // The future is given two converters: dataset_to_python for an opened dataset, and
    // to_runtime_error for a failure.
    return py_core::make_future<ro_ptr>(std::move(opening), &dataset_to_python, &to_runtime_error);
}

} // namespace

// Registers the bare class without members. define_read_only_dataset looks it up by name later, so
// this function has to run first.
void define_read_only_dataset_class(py::module_& module)
{
    // pybind11 refuses to register a class whose named base is unknown to it, so the base is
    // declared only if heimdall::dataset_view has been registered by then. Otherwise the class
    // stands alone, and Python does not see it as a subclass of that view type. Whether the base
    // is present thus depends on the order of registration.
    if (py::detail::get_type_info(typeid(heimdall::dataset_view)) != nullptr) {
        py::class_<read_only_dataset, heimdall::dataset_view, ro_ptr>(module, "ReadOnlyDataset");
    } else {
        py::class_<read_only_dataset, ro_ptr>(module, "ReadOnlyDataset");
    }
}

void define_read_only_dataset(py::module_& module)
{
    // Fetches the class registered earlier instead of declaring it again, since pybind11 rejects a
    // second registration of the same type. The borrow is unchecked: the attribute must be that
    // very class with the ro_ptr holder. If the module has no such attribute, the access raises an
    // AttributeError.
    auto cls = py::reinterpret_borrow<py::class_<read_only_dataset, ro_ptr>>(module.attr("ReadOnlyDataset"));
    define_members(cls);
    define_read_only_transfer(cls);
    module.def("open_read_only", &open_read_only, py::arg("url"), py::arg("creds") = py::none(),
               py::arg("token") = py::none());
    module.def("open_read_only_async", &open_read_only_async, py::arg("url"), py::arg("creds") = py::none(),
               py::arg("token") = py::none());
}

} // namespace morvenic_api_py
