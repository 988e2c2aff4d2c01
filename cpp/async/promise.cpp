#include "async/promise.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "async/queue.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"

namespace async {

promise<void> make_fulfilled_void()
{
    return promise<void>(std::make_unique<impl::concrete_holder_<void, impl::settled_state<void>>>(
        std::in_place_index<result<void>::value_index>));
}

namespace impl {

std::uint64_t random_id() noexcept
{
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = (counter.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9e3779b97f4a7c15ull;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x == 0 ? 1 : x;
}

detached_entry::~detached_entry() = default;

namespace {

struct detached_list {
    std::mutex mutex;
    std::vector<std::unique_ptr<detached_entry>> entries;
};

detached_list* detached_instance = nullptr;

// In a child the detached promises are the parent's work, and no thread of
// the child will finish them: they are abandoned with the list, never
// cancelled or destroyed (that may wait for a lock that a thread of the
// parent held at the fork), and the child starts with an empty list and a
// free lock.
void forget_detached_in_child()
{
    new (detached_instance) detached_list;
}

detached_list& detached()
{
    static auto* const list = [] {
        detached_instance = new detached_list;
        ::pthread_atfork(nullptr, nullptr, forget_detached_in_child);
        return detached_instance;
    }();
    return *list;
}

// Made while the library loads: a fork that caught another thread making it
// would leave the child waiting for that thread's first use to end.
[[maybe_unused]] auto* const detached_made_at_load = &detached();

// Moves the finished entries of `entries` to the back and returns them.
std::vector<std::unique_ptr<detached_entry>> split_finished(std::vector<std::unique_ptr<detached_entry>>& entries)
{
    std::vector<std::unique_ptr<detached_entry>> finished;
    auto keep = entries.begin();
    for (auto& e : entries) {
        if (e->finished()) {
            finished.push_back(std::move(e));
        } else {
            *keep++ = std::move(e);
        }
    }
    entries.erase(keep, entries.end());
    return finished;
}

// Takes the results (outside the list's lock) and logs the failures.
void settle(std::vector<std::unique_ptr<detached_entry>> finished)
{
    for (auto& e : finished) {
        if (auto failure = e->settle()) {
            base::log_error(base::logger_names::async, "Exception on detached promise: {}", *failure);
        }
    }
}

} // namespace

void add_detached(std::unique_ptr<detached_entry> entry)
{
    std::vector<std::unique_ptr<detached_entry>> finished;
    {
        auto& list = detached();
        std::lock_guard lock(list.mutex);
        list.entries.push_back(std::move(entry));
        finished = split_finished(list.entries);
    }
    settle(std::move(finished));
}

} // namespace impl

void drain_detached_promises(std::chrono::milliseconds grace)
{
    std::vector<std::unique_ptr<impl::detached_entry>> pending;
    {
        auto& list = impl::detached();
        std::lock_guard lock(list.mutex);
        pending.swap(list.entries);
    }
    impl::settle(impl::split_finished(pending));
    if (!pending.empty()) {
        std::this_thread::sleep_for(grace);
        impl::settle(impl::split_finished(pending));
        if (!pending.empty()) {
            for (auto& e : pending) {
                e->cancel();
            }
            pending.clear();
            base::log_error(base::logger_names::async, "Detached promises did not complete within timeout.");
        }
    }
    set_current_main_queue(queue{});
}

} // namespace async
