#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"

namespace vek {

// The priority of one storage read that several requests share: the first
// request starts the read at its priority, a later one that joins it with a
// higher priority moves the read still under way to that priority (without
// restarting it), and the read is forgotten once it is over. Every member
// takes the object's own lock, which is never held while the read runs a
// continuation; any thread may call.
class fetch_priority {
public:
    explicit fetch_priority(std::int32_t priority) noexcept : priority_(priority) {}

    // The priority a read started now goes at.
    std::int32_t current() const;
    // Raises the priority to `priority` when that is higher, moving the read
    // under way; a lower one changes nothing, so that no request waits
    // longer for having been joined.
    void raise(std::int32_t priority);
    // Gives the priority to the read under way whatever it is (a caller that
    // owns the request changes its mind).
    void set(std::int32_t priority);
    // The read that has just been started at `started_at`. Ignored when the
    // read is already over; otherwise it takes a priority raised meanwhile.
    void track(std::shared_ptr<async::promise<base::read_buffer>> read, std::int32_t started_at);
    // The read is over: it is forgotten, and later reads start afresh.
    void finished();
    // Nobody waits for the read any more: it is cancelled, now or, when it
    // has not been tracked yet, as soon as it is.
    void cancel();

private:
    mutable std::mutex mutex_;
    std::int32_t priority_;
    bool over_ = false;
    bool cancelled_ = false;
    std::shared_ptr<async::promise<base::read_buffer>> read_;
};

} // namespace vek
