#include "query_engine/results/dropped_results.hpp"

#include <unistd.h>

#include <mutex>
#include <utility>

namespace query_engine {

dropped_results::~dropped_results()
{
    destroy_waiting();
}

dropped_results::held_list dropped_results::take_locked() noexcept
{
    held_list taken;
    if (held_by_ != ::getpid()) {
        // Inherited over a fork: the parent's objects are left, never
        // destroyed here.
        for (auto& held : held_) {
            static_cast<void>(held.release());
        }
    } else {
        for (std::size_t i = 0; i < count_; ++i) {
            taken[i] = std::move(held_[i]);
        }
    }
    count_ = 0;
    held_by_ = ::getpid();
    return taken;
}

std::unique_ptr<dropped_result> dropped_results::defer(std::unique_ptr<dropped_result> result) noexcept
{
    if (!result) {
        return result;
    }
    const std::lock_guard lock(mutex_);
    if (closed_) {
        return result;
    }
    if (held_by_ != ::getpid()) {
        // Nothing of the parent's is destroyed by the child; the list
        // starts empty in this process.
        static_cast<void>(take_locked());
    }
    if (count_ == capacity) {
        return result;
    }
    held_[count_++] = std::move(result);
    return nullptr;
}

void dropped_results::destroy_waiting() noexcept
{
    held_list taken;
    {
        const std::lock_guard lock(mutex_);
        if (count_ == 0) {
            return;
        }
        taken = take_locked();
    }
    // `taken` goes here, outside the lock: a teardown that drops another
    // result defers it without waiting for this one.
}

void dropped_results::close() noexcept
{
    held_list taken;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        taken = take_locked();
    }
}

std::size_t dropped_results::waiting() noexcept
{
    const std::lock_guard lock(mutex_);
    return held_by_ == ::getpid() ? count_ : 0;
}

dropped_results& process_dropped_results()
{
    // Never destroyed: a worker may still drop a result at exit.
    static auto* const results = new dropped_results();
    return *results;
}

} // namespace query_engine
