#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <absl/functional/any_invocable.h>

#include "async/timer_manager.hpp"

namespace async {

// Samples the memory left to the process every 100 ms while some queue
// observes memory, holding back the workers of those queues while at most
// 200 MiB are left and releasing them one per sample when memory recovers.
class system_memory_checker {
public:
    // What a memory-observing queue offers the checker.
    class consumer_observer {
    public:
        virtual ~consumer_observer();
        virtual void set_allowed(bool allowed) = 0;
        virtual bool has_paused_worker() = 0;
    };

    class impl;

    // Memory left to the process in bytes, or no value when unknown.
    using memory_probe = absl::AnyInvocable<std::optional<std::uint64_t>()>;

    // At most this many bytes left counts as memory pressure.
    static constexpr std::uint64_t pressure_threshold = 209715200;
    static constexpr std::int64_t sample_interval_ms = 100;

    // The process-wide checker, created on first use.
    static std::shared_ptr<impl> instance();
};

class system_memory_checker::impl : public std::enable_shared_from_this<impl> {
public:
    impl();
    ~impl();

    // Starts sampling with the first observer. The checker holds observers
    // weakly: an observing queue unregisters itself when it is destroyed.
    void add_observer(std::weak_ptr<consumer_observer> observer);
    // Stops sampling when the last observer is gone.
    void remove_observer(const consumer_observer* observer);

    // One sample; skipped when registration holds the lock at that moment.
    void check();

    // Replaces the probe (the default reads the system's figures); returns the
    // previous one.
    memory_probe set_memory_probe(memory_probe probe);

    std::size_t observer_count();
    bool is_sampling();

private:
    struct entry {
        const consumer_observer* key;
        std::weak_ptr<consumer_observer> observer;
    };

    std::optional<std::uint64_t> probe_memory();

    std::mutex mutex_;
    std::vector<entry> observers_;
    std::optional<timer_manager::timer_id> timer_;
    std::mutex probe_mutex_;
    memory_probe probe_;
};

} // namespace async
