/*
 * Holds the process-wide module record and empties it on teardown.
 */
#include "morvenic_api_py/module/module_state.hpp"

#include "morvenic_api_py/module/morvenic_api_py.hpp"

namespace morvenic_api_py {

define_result::~define_result() = default;

module_state& module_state::instance()
{
    static auto* const state = new module_state(); // lives until process exit
    return *state;
}

void free_module_state(module_state* state)
{
    if (state == nullptr) {
        return;
    }
    // Resetting one by one fixes front-to-back destruction, an order that clear() alone does not
    // promise.
    for (auto& handler : state->handlers) {
        handler.reset();
    }
    state->handlers.clear();
    // Moved out first, so the record's pointer is already null while the object's destructor runs.
    std::shared_ptr<morvenic_api_py> module_object = std::move(state->module_object);
    module_object.reset();
}

pybind11::capsule make_cleanup_capsule(module_state* state, void (*destructor)(void*))
{
    return pybind11::capsule(state, destructor);
}

} // namespace morvenic_api_py
