// `ColumnDefinitionView` (a column of any view's schema) and
// `ColumnDefinition` (a column of a writable dataset's schema, which can
// rename or drop its column).

#include <memory>
#include <stdexcept>
#include <string>

#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "morvenic_api_py/schema/schema_binding.hpp"
#include "py_core/exception.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using definition_view = heimdall::column_definition_view;

// The column's type as a `Type` that refers into the definition and keeps it
// alive.
py::object type_of(const py::object& self, const morvenic_core::type& column_type)
{
    return py::cast(&column_type, py::return_value_policy::reference_internal, self);
}

dataset_impl::dataset_ptr writable_dataset(const column_definition& self, const char* refusal)
{
    auto ds = self.dataset.lock();
    if (!ds) {
        throw py_core::exception(refusal);
    }
    return ds;
}

} // namespace

void define_column_definition_view(py::module_& module)
{
    py::class_<definition_view, std::shared_ptr<definition_view>>(module, "ColumnDefinitionView")
        .def_property_readonly("name", [](const definition_view& self) { return self.name; })
        .def_property_readonly(
            "dtype", [](const py::object& self) { return type_of(self, self.cast<const definition_view&>().type); })
        .def("__str__", [](const definition_view& self) { return self.to_string(); });
}

void define_column_definition(py::module_& module)
{
    py::class_<column_definition, std::shared_ptr<column_definition>>(module, "ColumnDefinition")
        .def_property_readonly("name", [](const column_definition& self) { return self.view.name; })
        .def_property_readonly(
            "dtype",
            [](const py::object& self) { return type_of(self, self.cast<const column_definition&>().view.type); })
        .def("__str__", [](const column_definition& self) { return self.view.to_string(); })
        .def(
            "rename",
            [](const column_definition& self, std::string new_name) {
                auto ds = writable_dataset(self, "Cannot rename column in a read-only dataset");
                // The column is named by the name this definition was handed
                // out with: positions move when other columns are dropped.
                dataset_impl::run_column_change(
                    ds, [name = self.view.name, new_name = std::move(new_name)](morvenic_api::dataset& target) {
                        target.rename_column(name, new_name);
                    });
            },
            py::arg("new_name"))
        .def("drop", [](const column_definition& self) {
            auto ds = writable_dataset(self, "Cannot remove column in a read-only dataset");
            dataset_impl::run_column_change(
                ds, [name = self.view.name](morvenic_api::dataset& target) { target.remove_column(name); });
        });
}

} // namespace morvenic_api_py
