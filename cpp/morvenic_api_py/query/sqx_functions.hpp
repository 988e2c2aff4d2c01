#pragma once

// Python functions called from inside queries: `register_function` of the
// `sqx` submodule stores a callable under the function's upper-cased name in
// the process-wide registry of the query language; the handler made with
// the submodule removes them again when the module is cleaned up.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// The names registered through this module, in registration order, as the
// functions' own `__name__` texts. Registration and clean-up both run with
// the interpreter lock held; the list still takes its own lock so that it
// stays whole whatever thread reaches it.
//
// The module state keeps it until `_cleanup`, which unregisters the
// functions; `register_function` shares it, so a call after the clean-up
// still finds a live list.
class registered_functions_handler final {
public:
    registered_functions_handler() = default;
    registered_functions_handler(const registered_functions_handler&) = delete;
    registered_functions_handler& operator=(const registered_functions_handler&) = delete;
    ~registered_functions_handler() { unregister_all(); }

    // Removes every function registered through this handler, the last
    // first, and forgets their names. The caller holds the interpreter lock
    // (the registry drops its references to the Python functions).
    void unregister_all();

    // `register_function(function)`: refuses a function of more than two
    // parameters, a built-in name and a name already registered (each with
    // sqx::exception); else registers it and records its name.
    void register_function(const pybind11::function& function);

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
};

} // namespace morvenic_api_py
