#include "morvenic_api_py/types/types_module.hpp"

#include "morvenic_api_py/types/type_classes.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

void define_types_module(py::module_& module)
{
    py::module_ types_module = module.def_submodule("types");
    types::define_type_kind(types_module);
    types::define_data_type(types_module);
    types::define_type(types_module);
}

} // namespace morvenic_api_py
