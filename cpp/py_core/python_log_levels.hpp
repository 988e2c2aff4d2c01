#pragma once

#include <string_view>

namespace py_core {

// Which native levels Python's `logging` keeps for each component logger
// (`base::logger_names::all`), as last read from it. Read by the logging
// bridge's `wants` on every log call, so that records Python would drop are
// not even formatted; until the first read every level counts as kept.
// A logger's `disabled` flag is not part of it (such records are dropped
// on delivery), nor are other names than the component loggers.
bool python_keeps(int level, std::string_view logger_name) noexcept;

// Reads the levels again from `logging` and refreshes the log registry's
// filter. Needs the interpreter lock. Never throws: when `logging` cannot be
// read, every level counts as kept.
void refresh_python_log_levels() noexcept;

// Makes every level change through `logging` (a logger's `setLevel`,
// `logging.disable`, and so every configuration function) refresh the
// levels before it returns, so that a record logged after the change is
// judged by the new levels. Installed once per interpreter, around
// `logging.Manager._clear_cache`, which those changes call. Needs the
// interpreter lock; raises the Python error of a failed installation.
void follow_python_log_levels();

} // namespace py_core
