#pragma once

#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

class morvenic_api_py;

// Something a definition function hands back to be destroyed when the
// module goes away.
class define_result {
public:
    virtual ~define_result();
};

// Everything the module keeps alive for the life of the interpreter's module
// object. Created once per process on the first import; emptied when the
// `_cleanup` capsule is destroyed.
struct module_state {
    std::shared_ptr<morvenic_api_py> module_object;
    std::vector<std::unique_ptr<define_result>> handlers;

    static module_state& instance();
};

// The capsule's destructor: destroys the handlers in order, then releases the
// module object. The record itself stays, so a later import in the same
// process finds it again. Does nothing when given null.
void free_module_state(module_state* state);

// A capsule whose pointer is `state` and whose destructor is `destructor`.
pybind11::capsule make_cleanup_capsule(module_state* state, void (*destructor)(void*));

} // namespace morvenic_api_py
