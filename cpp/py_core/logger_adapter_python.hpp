#pragma once

#include <string>

#include "base/logger.hpp"

namespace py_core {

// The log sink that forwards records to Python's `logging`:
// `logging.getLogger(name).log(level, message)`. Records are handed to the
// main queue, whose thread takes the interpreter lock; no worker thread ever
// waits for the lock. Nothing is forwarded once the interpreter is exiting.
class logger_adapter_python final : public base::logger_adapter {
public:
    logger_adapter_python() = default;

    std::string name() const override;
    void log(int level, const std::string& logger_name, const std::string& message) override;
};

namespace impl {
// The Python logging level of a native level (0 debug .. 3 error).
int python_log_level(int level) noexcept;
} // namespace impl

} // namespace py_core
