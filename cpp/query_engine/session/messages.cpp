#include "query_engine/session/messages.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fork_safe_mutex.hpp"

namespace query_engine {

namespace {

// A hook read by every scan thread: handed out as a shared copy so that a
// call runs outside the lock and a replaced hook lives until its calls end.
// A fork may catch a scan holding the lock, so it is fork-safe.
template <typename F>
class hook_slot {
public:
    void set(F f)
    {
        auto next = f ? std::make_shared<const F>(std::move(f)) : nullptr;
        std::lock_guard lock(mutex_);
        set_.store(next != nullptr, std::memory_order_release);
        // The replaced hook goes with `next`, after the lock.
        hook_.swap(next);
    }
    std::shared_ptr<const F> get() const
    {
        // Every block of every scan asks, and a hook is almost never set:
        // with none set the answer needs no lock. A reader that misses a
        // hook being set reads as it would have just before the set.
        if (!set_.load(std::memory_order_acquire)) {
            return nullptr;
        }
        std::lock_guard lock(mutex_);
        return hook_;
    }

private:
    mutable base::fork_safe_mutex mutex_;
    std::shared_ptr<const F> hook_;
    // Whether `hook_` holds a hook; written with the lock held.
    std::atomic<bool> set_{false};
};

hook_slot<message_hook_type>& message_slot()
{
    static auto* slot = new hook_slot<message_hook_type>(); // alive during exit
    return *slot;
}

hook_slot<interrupt_hook_type>& interrupt_slot()
{
    static auto* slot = new hook_slot<interrupt_hook_type>();
    return *slot;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const message_slot_made_at_load = &message_slot();
[[maybe_unused]] auto* const interrupt_slot_made_at_load = &interrupt_slot();

} // namespace

void log_message(int level, const char* format, ...)
{
    auto hook = message_slot().get();
    if (!hook) {
        return;
    }
    std::string text;
    try {
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        if (length > 0) {
            std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
            std::vsnprintf(buffer.data(), buffer.size(), format, again);
            text.assign(buffer.data(), static_cast<std::size_t>(length));
        }
        va_end(again);
        (*hook)(level, std::string(), text);
    } catch (...) {
        // A diagnostic never fails its caller.
    }
}

void set_message_hook(message_hook_type hook)
{
    message_slot().set(std::move(hook));
}

void set_interrupt_hook(interrupt_hook_type hook)
{
    interrupt_slot().set(std::move(hook));
}

bool interrupt_requested()
{
    auto hook = interrupt_slot().get();
    return hook && (*hook)();
}

} // namespace query_engine
