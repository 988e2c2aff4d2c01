#pragma once

#include <string_view>

namespace morvlog {

// Whether a listed object is a lock of the commit log rather than data: a
// lock object "<log>/<branch>/<name>.lock" that a writer holds for the
// length of a change (see `lock`), or the lock file a store keeps beside an
// object of the log that it changes conditionally ("<object>.lock"). A
// writer's lock object comes and goes at any time; carried to another
// location it would be a lock that nobody there holds, and that keeps that
// location's own writers out until it outlives its time to live.
bool is_log_lock_object(std::string_view path) noexcept;

} // namespace morvlog
