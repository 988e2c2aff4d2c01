// `ExplainQueryResult`: the plan of a query as `explain_query` returns it,
// held by shared ownership and never changed after it is made.

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "morvenic_api_py/module/core_module.hpp"
#include "py_core/array_to_object.hpp"
#include "sqx/strategies/explain_query_result.hpp"

namespace py = pybind11;

namespace morvenic_api_py::impl {

void define_explain_query_result(py::module_& core)
{
    using result = sqx::explain_query_result;
    py::class_<result, std::shared_ptr<result>>(core, "ExplainQueryResult")
        .def("__str__",
             [](const result& r) {
                 // The plan without the line break that closes its last line.
                 std::string text = r.text;
                 if (!text.empty()) {
                     text.pop_back();
                 }
                 return text;
             })
        .def("to_dict", [](const result& r) { return py_core::json_to_python(r.json); });
}

} // namespace morvenic_api_py::impl
