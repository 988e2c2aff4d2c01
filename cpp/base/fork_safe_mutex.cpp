#include "base/fork_safe_mutex.hpp"

#include <any>
#include <atomic>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "base/atfork_handler.hpp"

namespace base {

namespace {

// Takes `Mutex` exclusively for the fork and remembers the forking thread,
// whose own locking then passes through until the lock is released after
// the fork. Only that thread ever reads its own id here, so relaxed order
// suffices: any other thread sees an id that is not its own.
template <typename Mutex>
class fork_holder : public atfork_handler {
public:
    std::any prepare() override
    {
        mutex.lock();
        forking.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return {};
    }
    void parent(std::any) override { release(); }
    // The forking thread, which took the lock in `prepare`, is the child's
    // only thread, so it is the owner that releases it.
    void child(std::any) override
    {
        forking.store(std::thread::id(), std::memory_order_relaxed);
        mutex.release_in_child();
    }

    bool held_for_fork_by_caller() const noexcept
    {
        return forking.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    Mutex mutex;

private:
    void release()
    {
        forking.store(std::thread::id(), std::memory_order_relaxed);
        mutex.unlock();
    }

    std::atomic<std::thread::id> forking{};
};

// A reader-writer lock whose waiting writers keep new readers out. The
// fork takes it as a writer, and with readers let in ahead of it (the
// standard lock's way here) threads that read one after another would keep
// the fork waiting for as long as they went on.
class writer_preferring_lock {
public:
    writer_preferring_lock()
    {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    writer_preferring_lock(const writer_preferring_lock&) = delete;
    writer_preferring_lock& operator=(const writer_preferring_lock&) = delete;
    ~writer_preferring_lock() { pthread_rwlock_destroy(&lock_); }

    void lock() { pthread_rwlock_wrlock(&lock_); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

    // The lock's state also counts the parent's threads that waited for it,
    // which the child does not have; with them counted, the child's readers
    // would wait for ever behind writers that do not exist. The child, held
    // by its one thread, starts with the lock made afresh instead.
    void release_in_child()
    {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }

private:
    pthread_rwlock_t lock_;
};

class plain_lock : public std::mutex {
public:
    void release_in_child() { unlock(); }
};

} // namespace

class fork_safe_mutex::handler final : public fork_holder<plain_lock> {};

fork_safe_mutex::fork_safe_mutex() : handler_(std::make_shared<handler>())
{
    register_atfork_handler(handler_);
}

fork_safe_mutex::~fork_safe_mutex() = default;

void fork_safe_mutex::lock()
{
    if (!handler_->held_for_fork_by_caller()) {
        handler_->mutex.lock();
    }
}

bool fork_safe_mutex::try_lock()
{
    return handler_->held_for_fork_by_caller() || handler_->mutex.try_lock();
}

void fork_safe_mutex::unlock()
{
    if (!handler_->held_for_fork_by_caller()) {
        handler_->mutex.unlock();
    }
}

class fork_safe_shared_mutex::handler final : public fork_holder<writer_preferring_lock> {};

fork_safe_shared_mutex::fork_safe_shared_mutex() : handler_(std::make_shared<handler>())
{
    register_atfork_handler(handler_);
}

fork_safe_shared_mutex::~fork_safe_shared_mutex() = default;

void fork_safe_shared_mutex::lock()
{
    if (!handler_->held_for_fork_by_caller()) {
        handler_->mutex.lock();
    }
}

bool fork_safe_shared_mutex::try_lock()
{
    return handler_->held_for_fork_by_caller() || handler_->mutex.try_lock();
}

void fork_safe_shared_mutex::unlock()
{
    if (!handler_->held_for_fork_by_caller()) {
        handler_->mutex.unlock();
    }
}

void fork_safe_shared_mutex::lock_shared()
{
    if (!handler_->held_for_fork_by_caller()) {
        handler_->mutex.lock_shared();
    }
}

bool fork_safe_shared_mutex::try_lock_shared()
{
    return handler_->held_for_fork_by_caller() || handler_->mutex.try_lock_shared();
}

void fork_safe_shared_mutex::unlock_shared()
{
    if (!handler_->held_for_fork_by_caller()) {
        handler_->mutex.unlock_shared();
    }
}

} // namespace base
