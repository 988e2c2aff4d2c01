#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/promise.hpp"

namespace morvenic_api::debug_log {

// Starts the record writes of one session in call order, at most a few at a
// time; defined beside the recorder.
class write_gate;

// What one facade's operation recorder holds while it records: the session
// id of its records, its queue (its presence means the recorder is on), the
// gate that starts the record writes, and the record writes it has queued and
// not yet let go of. Empty while the recorder is off.
struct recorder_state {
    std::string session_id;
    std::unique_ptr<async::bg_queue> queue;
    std::shared_ptr<write_gate> gate;
    std::vector<async::promise<void>> pending_writes;
};

// The recorder state of a facade. Python threads and the main-queue thread
// record at once, so the state is reached only through `read(f)` and
// `write(f)`, which call `f` under the lock. `f` never waits: a wait for the
// queued writes happens after the state has been handed out of the lock.
class recorder {
public:
    template <typename F>
    decltype(auto) read(F&& f) const
    {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(static_cast<const recorder_state&>(state_));
    }

    template <typename F>
    decltype(auto) write(F&& f)
    {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }

    [[nodiscard]] bool is_on() const
    {
        return read([](const recorder_state& s) { return s.queue != nullptr; });
    }

private:
    mutable std::mutex mutex_;
    recorder_state state_;
};

} // namespace morvenic_api::debug_log
