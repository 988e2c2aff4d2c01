#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

namespace storage {

// Fields reachable only through `read` and `write`, which hold a one-byte
// spin lock: the state of a cloud provider's connection, which is only ever
// copied or assigned under it, never held across a wait or a request.
template <typename Fields>
class spin_guarded {
public:
    using fields = Fields;

    template <typename F>
    auto read(F&& f) const
    {
        guard g(lock_);
        return std::forward<F>(f)(static_cast<const Fields&>(fields_));
    }
    template <typename F>
    auto write(F&& f)
    {
        guard g(lock_);
        return std::forward<F>(f)(fields_);
    }

    // Fork support: the lock is taken before the fork and released after it
    // in the parent; in the child, where its holder may not exist, it is
    // reset instead.
    void lock_for_fork() noexcept { acquire(lock_); }
    Fields& fields_while_forking() noexcept { return fields_; }
    void unlock_after_fork() noexcept { lock_.store(0, std::memory_order_release); }
    void reset_lock_in_child() noexcept { lock_.store(0, std::memory_order_release); }

private:
    static void acquire(std::atomic<std::uint8_t>& lock) noexcept
    {
        while (lock.exchange(1, std::memory_order_acquire) != 0) {
            std::this_thread::yield();
        }
    }

    class guard {
    public:
        explicit guard(std::atomic<std::uint8_t>& lock) noexcept : lock_(lock) { acquire(lock_); }
        ~guard() { lock_.store(0, std::memory_order_release); }
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;

    private:
        std::atomic<std::uint8_t>& lock_;
    };

    mutable std::atomic<std::uint8_t> lock_{0};
    Fields fields_;
};

} // namespace storage
