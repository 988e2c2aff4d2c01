#pragma once

#include <any>
#include <cstddef>
#include <memory>

namespace base {

// Base of every object that must act around a process fork. Handlers are held
// by shared ownership and registered by weak reference, so registration never
// extends a handler's life.
//
// Before a fork, `prepare` runs on every live handler, newest registration
// first; after it, `parent` (in the parent) or `child` (in the child) runs on
// the same handlers, oldest first, each receiving what its own `prepare`
// returned. Handlers must not throw.
class atfork_handler : public std::enable_shared_from_this<atfork_handler> {
public:
    virtual ~atfork_handler();

    virtual std::any prepare();
    virtual void parent(std::any state);
    virtual void child(std::any state);
};

// Adds a handler to the process-wide registry, dropping references whose
// handler is gone. The first call installs the platform fork hooks.
void register_atfork_handler(std::weak_ptr<atfork_handler> handler);

namespace impl {
// Number of references the registry holds (expired ones included until the
// next registration prunes them).
std::size_t atfork_registry_size();
} // namespace impl

} // namespace base
