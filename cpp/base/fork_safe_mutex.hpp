#pragma once

#include <memory>

namespace base {

// A mutex for process-wide state that a forked child must still be able to
// lock: it is held by the forking thread across the fork and released on
// both sides afterwards, so no child inherits it locked by a thread that no
// longer exists. Meets the standard Lockable requirements. Never hold one
// while locking another of its kind, nor while waiting for anything.
//
// Between taking it for the fork and releasing it after, the forking thread
// owns the lock for the fork: other fork handlers that run on that thread in
// the meantime (newer handlers' `parent` and `child`, older handlers'
// `prepare`) lock and unlock it without waiting, since no other thread can
// be inside. That keeps the order in which handlers were registered from
// deciding whether a fork deadlocks on itself.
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

// The reader-writer form, for process-wide state read by many threads at
// once: the fork takes it exclusively. A waiting writer (the fork, for one)
// keeps new readers out, so a thread must not take it shared twice. Meets
// the standard SharedLockable requirements; the same rules as for
// `fork_safe_mutex` apply.
class fork_safe_shared_mutex {
public:
    fork_safe_shared_mutex();
    fork_safe_shared_mutex(const fork_safe_shared_mutex&) = delete;
    fork_safe_shared_mutex& operator=(const fork_safe_shared_mutex&) = delete;
    ~fork_safe_shared_mutex();

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    class handler;
    std::shared_ptr<handler> handler_;
};

} // namespace base
