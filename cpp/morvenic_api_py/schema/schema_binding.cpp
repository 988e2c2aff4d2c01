/*
 * Gives Python two read-only looks at a list of columns, one for any view and one for a writable
 * dataset. Both produce their length, lookup and text from a `heimdall::schema_view`, so the text
 * helpers are shared and the two classes print alike. The dataset variant first passes through
 * `view_of`, which stands an empty list in for a null view, and pairs each column it hands out
 * with the dataset's weak pointer.
 */
#include "morvenic_api_py/schema/schema_binding.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using schema_view_ptr = std::shared_ptr<heimdall::schema_view>;

std::string schema_text(const heimdall::schema_view& view)
{
    return view.empty() ? std::string("Empty schema") : view.to_string();
}

std::string join_names(const heimdall::schema_view& view)
{
    std::string out;
    for (const auto& column : view) {
        out += out.empty() ? column.name : ", " + column.name;
    }
    return out;
}

std::string join_texts(const heimdall::schema_view& view)
{
    std::string out;
    // A flag, not `out.empty()`, decides on the separator, so one still follows a first column
    // whose text is empty.
    bool first = true;
    for (const auto& column : view) {
        out += first ? column.to_string() : ", " + column.to_string();
        first = false;
    }
    return out;
}

std::string schema_repr(const char* class_name, const heimdall::schema_view& view, const py::handle self)
{
    // The address is that of the Python object, not of the C++ view. With columns `id` and `url`
    // the text starts `SchemaView(columns=[id, url])`, then come the full column texts and the
    // address in hex with its `0x` prefix.
    return fmt::format("{}(columns=[{}]) {} at {:#x}", class_name, join_names(view), join_texts(view),
                       reinterpret_cast<std::uintptr_t>(self.ptr()));
}

const heimdall::schema_view& view_of(const dataset_schema& schema)
{
    // Static because the function returns a reference: a local empty view would be gone before the
    // caller read it. In the other case the reference lives only as long as the schema's own view.
    static const heimdall::schema_view empty;
    return schema.view ? *schema.view : empty;
}

} // namespace

void define_schema_view(py::module_& module)
{
    py::class_<heimdall::schema_view, schema_view_ptr>(module, "SchemaView")
        .def("__len__", [](const heimdall::schema_view& self) { return self.size(); })
        .def(
            "__getitem__",
            [](const heimdall::schema_view& self, const std::string& column) { return self.find(column); },
            py::arg("column"))
        .def("__str__", [](const heimdall::schema_view& self) { return schema_text(self); })
        .def("__repr__",
             [](const py::object& self) {
                 return schema_repr("SchemaView", self.cast<const heimdall::schema_view&>(), self);
             })
        .def_property_readonly("columns", [](const heimdall::schema_view& self) {
            // Copies the columns, so each read yields a new Python list and editing that list
            // leaves the schema as it was.
            return std::vector<heimdall::column_definition_view>(self.begin(), self.end());
        });
}

void define_schema(py::module_& module)
{
    py::class_<dataset_schema, std::shared_ptr<dataset_schema>>(module, "Schema")
        .def("__len__", [](const dataset_schema& self) { return view_of(self).size(); })
        .def(
            "__getitem__",
            [](const dataset_schema& self, const std::string& column) {
                return column_definition{self.dataset, view_of(self).find(column)};
            },
            py::arg("column"))
        .def("__str__", [](const dataset_schema& self) { return schema_text(view_of(self)); })
        .def("__repr__",
             [](const py::object& self) {
                 return schema_repr("Schema", view_of(self.cast<const dataset_schema&>()), self);
             })
        .def_property_readonly("columns", [](const dataset_schema& self) {
            std::vector<column_definition> out;
            for (const auto& column : view_of(self)) {
                // The weak pointer is copied into each definition, so a list of columns kept in
                // Python does not keep the dataset alive.
                out.push_back({self.dataset, column});
            }
            return out;
        });
}

} // namespace morvenic_api_py
