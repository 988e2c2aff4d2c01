#pragma once

namespace morvenic_api_py {

/// Everything the module keeps alive for the life of the interpreter's module
/// object. Created once per process on the first import; released when the
/// `_cleanup` capsule is destroyed.
class module_state {
public:
    static module_state& instance();

    /// Drops what the state holds; called by the `_cleanup` capsule.
    void release();

private:
    module_state() = default;
};

}  // namespace morvenic_api_py
