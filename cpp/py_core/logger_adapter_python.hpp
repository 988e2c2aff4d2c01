#pragma once

#include <array>
#include <atomic>
#include <string>

#include "async/queue.hpp"
#include "base/logger.hpp"

namespace py_core {

// The log sink that forwards records to Python's `logging`:
// `logging.getLogger(name).log(level, message)`. `log` only copies the two
// strings and queues the record; the bridge's own single worker thread is the
// only thread that calls `logging`, one record at a time, under the
// interpreter lock. No logging thread ever waits for the lock. Nothing is
// forwarded once the bridge is being destroyed or the interpreter is exiting.
class logger_adapter_python final : public base::logger_adapter {
public:
    // Starts the worker and reads the level numbers of `logging` (takes the
    // interpreter lock; a Python error propagates).
    logger_adapter_python();
    // Drops the records still queued and joins the worker (with the
    // interpreter lock released, should the destroying thread hold it).
    ~logger_adapter_python() override;
    logger_adapter_python(const logger_adapter_python&) = delete;
    logger_adapter_python& operator=(const logger_adapter_python&) = delete;

    std::string name() const override;
    void log(int level, const std::string& logger_name, const std::string& message) override;

    // The Python level number of a native level: debug, info, warning as
    // such, error (3) as `CRITICAL`, any other value as `ERROR`.
    int python_level(int level) const noexcept;

private:
    void deliver(int level, const std::string& logger_name, const std::string& message) const;

    // DEBUG, INFO, WARNING, ERROR, CRITICAL of `logging`.
    std::array<int, 5> levels_{};
    async::queue worker_;
    std::atomic<bool> stopped_{false};
};

} // namespace py_core
