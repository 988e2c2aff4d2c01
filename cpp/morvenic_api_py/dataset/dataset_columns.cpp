// `Dataset` column changes (add_column, remove_column, rename_column) and the
// schema they change. A change runs as a main-queue task, so that it is
// serialised with the other work on the dataset.
//
// Interpreter lock rule: the arguments are converted with the lock held; the
// task is queued and waited for with the lock released.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "async/post_to_main_queue.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "morvenic_api_py/schema/schema_binding.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/object_to_array.hpp"
#include "py_core/python_to_type.hpp"

namespace py = pybind11;

namespace morvenic_api_py::dataset_impl {

void run_column_change(const dataset_ptr& ds, std::function<void(morvenic_api::dataset&)> change)
{
    py_core::with_lock_released([&] {
        py_core::wait_blocking(async::post_to_main_queue([ds, change = std::move(change)]() mutable { change(*ds); }));
    });
}

namespace {

void add_column(const dataset_ptr& ds, std::string name, const py::object& dtype, const py::object& default_value)
{
    auto column_type = py_core::python_to_type(dtype);
    std::optional<nd::array> default_array;
    if (!default_value.is_none()) {
        default_array = py_core::object_to_array(default_value);
    }
    // std::function copies its callable: the default value is shared, not moved.
    auto shared_default = std::make_shared<std::optional<nd::array>>(std::move(default_array));
    run_column_change(ds,
                      [name = std::move(name), column_type = std::move(column_type), shared_default](
                          morvenic_api::dataset& target) { target.add_column(name, column_type, *shared_default); });
}

} // namespace

void define_columns(dataset_class& cls)
{
    cls.def("add_column", &add_column, py::arg("name"), py::arg("dtype"), py::arg("default_value") = py::none());
    cls.def(
        "remove_column",
        [](const dataset_ptr& ds, std::string name) {
            run_column_change(ds,
                              [name = std::move(name)](morvenic_api::dataset& target) { target.remove_column(name); });
        },
        py::arg("name"));
    cls.def(
        "rename_column",
        [](const dataset_ptr& ds, std::string name, std::string new_name) {
            run_column_change(ds, [name = std::move(name), new_name = std::move(new_name)](
                                      morvenic_api::dataset& target) { target.rename_column(name, new_name); });
        },
        py::arg("name"), py::arg("new_name"));
    cls.def_property_readonly("schema", [](const dataset_ptr& ds) {
        return std::make_shared<dataset_schema>(dataset_schema{ds, ds->schema()});
    });
}

} // namespace morvenic_api_py::dataset_impl
