#include "morvenic_api_py/module_state.hpp"

namespace morvenic_api_py {

module_state& module_state::instance() {
    static module_state* state = new module_state();  // lives until process exit
    return *state;
}

void module_state::release() {}

}  // namespace morvenic_api_py
