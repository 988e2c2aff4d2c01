#pragma once

#include <memory>

namespace base {

// A mutex for process-wide state that a forked child must still be able to
// lock: it is held by the forking thread across the fork and released on
// both sides afterwards, so no child inherits it locked by a thread that no
// longer exists. Meets the standard Lockable requirements. Never hold one
// while locking another of its kind.
class fork_safe_mutex {
public:
    fork_safe_mutex();
    fork_safe_mutex(const fork_safe_mutex&) = delete;
    fork_safe_mutex& operator=(const fork_safe_mutex&) = delete;
    ~fork_safe_mutex();

    void lock();
    bool try_lock();
    void unlock();

private:
    class handler;
    std::shared_ptr<handler> handler_;
};

} // namespace base
