#include "morvlog/impl/telemetry_span.hpp"

#include <mutex>
#include <utility>

#include "base/fork_safe_mutex.hpp"

namespace morvlog::impl {

namespace {

// Spans start on the read and commit paths, so a fork may catch another
// thread holding this lock.
base::fork_safe_mutex starter_mutex;
telemetry_span::starter installed_starter;

} // namespace

telemetry_span::telemetry_span(std::string name, attributes attrs)
{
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

void telemetry_span::install(starter start)
{
    std::lock_guard lock(starter_mutex);
    // The replaced starter goes with `start`, after the lock.
    std::swap(installed_starter, start);
}

} // namespace morvlog::impl
