/*
 * Keeps a list of memory-observing queues and one repeating timer, started with the first
 * registration and cancelled when the list empties. Each tick probes the memory left, then either
 * holds back every live observer or releases one. The list and timer share one lock; the probe has
 * its own, so a slow probe does not block registration.
 */
#include "async/system_memory_checker.hpp"

#include <algorithm>
#include <utility>

#include "base/system_resources.hpp"

namespace async {

system_memory_checker::consumer_observer::~consumer_observer() = default;

std::shared_ptr<system_memory_checker::impl> system_memory_checker::instance()
{
    // The timer manager is created first so that it outlives the checker.
    static const bool timer_ready = (timer_manager::instance(), true);
    (void)timer_ready;
    static const std::shared_ptr<impl> checker = std::make_shared<impl>();
    return checker;
}

system_memory_checker::impl::impl() : probe_([] { return base::memory_left_to_process(); }) {}

// The sampling timer holds the checker, so the checker only goes once the
// timer is gone.
system_memory_checker::impl::~impl() = default;

void system_memory_checker::impl::add_observer(std::weak_ptr<consumer_observer> observer)
{
    // Kept for identity only and never dereferenced: during an observer's destructor its weak
    // pointer has already expired, so the address is what still matches the entry.
    const consumer_observer* key = observer.lock().get();
    if (key == nullptr) {
        return;
    }
    std::lock_guard lock(mutex_);
    observers_.push_back({key, std::move(observer)});
    if (!timer_) {
        std::weak_ptr<impl> self = weak_from_this();
        // The next run is set after the previous one ends, so samples never overlap. The largest
        // priority puts this timer ahead of other due ones.
        timer_ = timer_manager::add(
            system_memory_checker::sample_interval_ms, 3155695200000,
            [checker = self.lock()] {
                if (checker) {
                    checker->check();
                }
            },
            2147483647);
    }
}

void system_memory_checker::impl::remove_observer(const consumer_observer* observer)
{
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [&](const entry& e) { return e.key == observer; });
    if (observers_.empty() && timer_) {
        // Cancelling only marks the timer and does not wait, so a sample already under way may
        // still finish.
        timer_manager::cancel(*timer_);
        timer_.reset();
    }
}

std::size_t system_memory_checker::impl::observer_count()
{
    std::lock_guard lock(mutex_);
    return observers_.size();
}

bool system_memory_checker::impl::is_sampling()
{
    std::lock_guard lock(mutex_);
    return timer_.has_value();
}

system_memory_checker::memory_probe system_memory_checker::impl::set_memory_probe(memory_probe probe)
{
    // Waits for a probe in progress, so the returned one is no longer running here.
    std::lock_guard lock(probe_mutex_);
    std::swap(probe_, probe);
    return probe;
}

std::optional<std::uint64_t> system_memory_checker::impl::probe_memory()
{
    std::lock_guard lock(probe_mutex_);
    return probe_ ? probe_() : std::nullopt;
}

void system_memory_checker::impl::check()
{
    const auto left = probe_memory();
    if (!left) {
        return;
    }
    // Observers are held alive only for the sample, and released after the
    // lock: dropping the last reference runs the queue's destructor, which
    // unregisters.
    std::vector<std::shared_ptr<consumer_observer>> live;
    {
        // Stays held during the observer calls below, which therefore must not register or
        // unregister.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            return;
        }
        live.reserve(observers_.size());
        for (const auto& e : observers_) {
            if (auto o = e.observer.lock()) {
                live.push_back(std::move(o));
            }
        }
        // Exactly 209715200 bytes left still counts as pressure; 209715201 releases one worker,
        // from the earliest registered queue that has one paused.
        if (*left > system_memory_checker::pressure_threshold) {
            for (const auto& o : live) {
                if (o->has_paused_worker()) {
                    o->set_allowed(true);
                    break;
                }
            }
        } else {
            for (const auto& o : live) {
                o->set_allowed(false);
            }
        }
    }
}

} // namespace async
