#pragma once

#include <functional>
#include <string>

// The bridge's diagnostic messages and the scan's interrupt check.

namespace query_engine {

// (level: 1 information, 2 warning, 3 error; category; text).
using message_hook_type = std::function<void(int, const std::string&, const std::string&)>;
// True asks the running scans to stop producing rows.
using interrupt_hook_type = std::function<bool()>;

// Formats printf-style and hands the text, with an empty category, to the
// message hook; drops it when no hook is set. Never fails.
void log_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Process-wide hooks, empty at start; nothing in the system installs one.
// Installing an empty function removes the hook. Safe from any thread.
void set_message_hook(message_hook_type hook);
void set_interrupt_hook(interrupt_hook_type hook);
// Whether the interrupt hook is set and returns true.
bool interrupt_requested();

} // namespace query_engine
