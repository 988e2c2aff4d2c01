#include "morvenic_api_py/types/types_module.hpp"

#include "morvenic_api_py/types/index_classes.hpp"
#include "morvenic_api_py/types/type_classes.hpp"
#include "morvenic_api_py/types/type_functions.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

void define_types_module(py::module_& module)
{
    // Each class is defined before the first function whose signature names
    // it, so the signatures show the Python class names.
    py::module_ types_module = module.def_submodule("types");
    types::define_index_classes(types_module);
    types::define_type_kind(types_module);
    types::define_data_type(types_module);
    types::define_data_type_functions(types_module);
    types::define_type(types_module);
    types::define_type_functions(types_module);
}

} // namespace morvenic_api_py
