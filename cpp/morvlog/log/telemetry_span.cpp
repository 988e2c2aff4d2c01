#include "morvlog/impl/telemetry_span.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/fork_safe_mutex.hpp"

namespace morvlog::impl {

namespace {

// Spans start on the read and commit paths, so a fork may catch another
// thread holding this lock.
base::fork_safe_mutex starter_mutex;
telemetry_span::starter installed_starter;
// Mirrors of what `install` set, read without the lock by `recording`.
std::atomic<bool> starter_installed{false};
std::atomic<telemetry_span::recording_probe> installed_probe{nullptr};

} // namespace

telemetry_span::telemetry_span(std::string name, attributes attrs)
{
    if (!recording()) {
        // The tracer would start nothing: it is not asked.
        return;
    }
    starter start;
    {
        std::lock_guard lock(starter_mutex);
        start = installed_starter;
    }
    if (start) {
        span_ = start(name, attrs);
    }
}

void telemetry_span::leave_scope() noexcept
{
    if (span_.leave_scope) {
        try {
            span_.leave_scope();
        } catch (...) {
            // Leaving a scope only clears thread state; nothing to report.
        }
    }
}

void telemetry_span::install(starter start, recording_probe recording)
{
    std::lock_guard lock(starter_mutex);
    // The replaced starter goes with `start`, after the lock.
    std::swap(installed_starter, start);
    installed_probe.store(recording, std::memory_order_release);
    starter_installed.store(static_cast<bool>(installed_starter), std::memory_order_release);
}

bool telemetry_span::recording() noexcept
{
    if (!starter_installed.load(std::memory_order_acquire)) {
        return false;
    }
    const auto probe = installed_probe.load(std::memory_order_acquire);
    return probe == nullptr || probe();
}

} // namespace morvlog::impl
