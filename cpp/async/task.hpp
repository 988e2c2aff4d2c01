#pragma once

#include <cstdint>
#include <limits>

#include <absl/functional/any_invocable.h>

namespace async {

// A unit of queued work: move-only, no arguments, no result.
using task_function = absl::AnyInvocable<void()>;

// Priorities are signed 32-bit, larger first. Urgent tasks have their own
// first-in first-out list that is always served before the others.
inline constexpr std::int32_t urgent_priority = std::numeric_limits<std::int32_t>::max();

} // namespace async
