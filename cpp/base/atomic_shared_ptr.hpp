#pragma once

#include "base/atomic_shared_ptr.hpp"
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace base {

// A shared pointer that several threads read and replace at once, with the
// members of `base::atomic_shared_ptr<T>` that this tree uses.
//
// libstdc++ 12 guards its atomic shared pointer with a lock bit that a load
// lets go with relaxed order, so a store on another thread is not ordered
// after the pointer that load read: a race by the language's rules, which
// ThreadSanitizer reports. Here every member takes one mutex, so each
// exchange is ordered with every load before and after it. The replaced
// pointer is released after the mutex is let go, so a destructor never runs
// under it.
template <typename T>
class atomic_shared_ptr {
public:
    using value_type = std::shared_ptr<T>;

    atomic_shared_ptr() = default;
    atomic_shared_ptr(value_type value) noexcept : value_(std::move(value)) {}
    atomic_shared_ptr(const atomic_shared_ptr&) = delete;
    atomic_shared_ptr& operator=(const atomic_shared_ptr&) = delete;

    [[nodiscard]] value_type load(std::memory_order = std::memory_order_seq_cst) const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }

    operator value_type() const { return load(); }

    void store(value_type value, std::memory_order = std::memory_order_seq_cst)
    {
        value_type replaced = exchange(std::move(value));
    }

    value_type exchange(value_type value, std::memory_order = std::memory_order_seq_cst)
    {
        std::lock_guard lock(mutex_);
        std::swap(value_, value);
        return value;
    }

    // Replaces the pointer with `desired` when it is `expected` (the same
    // pointer sharing the same ownership); otherwise copies it into
    // `expected`.
    bool compare_exchange_strong(value_type& expected, value_type desired,
                                 std::memory_order = std::memory_order_seq_cst)
    {
        value_type replaced;
        value_type previous_expected;
        std::lock_guard lock(mutex_);
        if (value_ == expected && !value_.owner_before(expected) && !expected.owner_before(value_)) {
            replaced = std::exchange(value_, std::move(desired));
            return true;
        }
        previous_expected = std::exchange(expected, value_);
        return false;
    }

private:
    mutable std::mutex mutex_;
    value_type value_;
};

} // namespace base
