#include "morvenic_api_py/module_body.hpp"

#include "morvenic_api_py/module_state.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

void add_cleanup_capsule(py::module_& module) {
    constexpr const char* name = "_cleanup";
    if (py::hasattr(module, name)) {
        throw std::runtime_error(
            "Error during initialization: multiple incompatible definitions with name \"_cleanup\"");
    }
    // The capsule owns the state: it lives exactly as long as the module.
    py::capsule cleanup(&module_state::instance(), [](void* state) {
        static_cast<module_state*>(state)->release();
    });
    module.add_object(name, cleanup);
}

}  // namespace

void module_body(py::module_& module) {
    module_state::instance();
    add_cleanup_capsule(module);
}

}  // namespace morvenic_api_py
