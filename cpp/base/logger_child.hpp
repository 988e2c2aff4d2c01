#pragma once

namespace base {

// In a forked child, on the forking thread before it starts any thread:
// the log registry starts with no sink and neither calls nor destroys the
// sinks inherited from the parent (their threads did not survive the fork,
// and their locks may be held by threads that no longer exist).
void forget_log_sinks_of_parent() noexcept;

} // namespace base
