/*
 * Creates the `core` submodule and fills it through the `impl` functions, each registering into
 * that submodule and not into the parent.
 */
#include "morvenic_api_py/module/core_module.hpp"

namespace morvenic_api_py {

void define_core_module(pybind11::module_& module)
{
    auto core = module.def_submodule("core", "Morvenic core types and functions");
    impl::define_memory_buffer(core);
    impl::define_index_mapping(core);
    impl::define_dict(core);
    impl::define_explain_query_result(core);
}

} // namespace morvenic_api_py
