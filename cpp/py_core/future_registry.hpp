#pragma once

#include <cstddef>
#include <memory>

namespace py_core {

// Base of every Python future. While the live-future registry is on, each
// future is a member from construction to destruction, so the module can
// cancel whatever is still pending when it goes away.
class cancellable : public std::enable_shared_from_this<cancellable> {
public:
    cancellable();
    virtual ~cancellable();
    cancellable(const cancellable&) = delete;
    cancellable& operator=(const cancellable&) = delete;

    virtual void cancel() = 0;
};

// Switches the registry on with an empty member set (no-op when on).
void enable_future_registry();
// Switches the registry off and forgets its members (no-op when off).
void disable_future_registry();

// Cancels every live member (when the interpreter is running), then empties
// the member set. The registry lock is not held while members are cancelled;
// each member is kept alive by a strong reference until its cancel returns.
void cancel_all_futures();

// Removes `member` from the registry (when the interpreter is running and
// the registry is on). Called by the `cancellable` destructor.
void unregister_cancellable(const cancellable* member);

namespace impl {
// Members of the registry; 0 while it is off.
std::size_t live_future_count();
} // namespace impl

} // namespace py_core
