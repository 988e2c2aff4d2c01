/*
 * Hands the module to `py_core`, which defines the array class there.
 */
#include "morvenic_api_py/values/array_binding.hpp"

#include "py_core/define_array.hpp"

namespace morvenic_api_py {

void define_array(pybind11::module_& module)
{
    py_core::define_array_class(module);
}

} // namespace morvenic_api_py
