#pragma once

#include "base/trace_context.hpp"

namespace test_support {

// Which trace is active on this thread: 0 for none, else the id of the
// marking snapshot made current last.
inline thread_local int active_trace = 0;

// A trace snapshot that, made current, marks its id as the thread's active
// trace, and puts back the one before when its scope ends.
class marking_trace_snapshot final : public base::trace_context_snapshot {
public:
    explicit marking_trace_snapshot(int id) : id_(id) {}
    base::trace_scope_token activate() override
    {
        auto* previous = new int(active_trace);
        active_trace = id_;
        return base::trace_scope_token(previous, [](void* p) noexcept {
            active_trace = *static_cast<int*>(p);
            delete static_cast<int*>(p);
        });
    }

private:
    int id_;
};

} // namespace test_support
