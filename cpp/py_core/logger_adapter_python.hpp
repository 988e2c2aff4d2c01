#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "async/queue.hpp"
#include "base/logger.hpp"

namespace py_core {

// The log sink that forwards records to Python's `logging`:
// `logging.getLogger(name).log(level, message)`. `log` only queues the
// record; the bridge's own single worker thread is the only thread that
// calls `logging`. It keeps one Python thread state for its life and hands
// over the records queued so far in one batch, under one acquisition of the
// interpreter lock, in the order they were queued; there it drops the
// records whose logger is not enabled for their level, before their text is
// made. No logging thread ever waits for the lock. Nothing is forwarded once
// the bridge is being destroyed or the interpreter is exiting.
//
// `wants` answers from the levels Python's loggers had when last read (see
// python_log_levels.hpp), so records Python would drop cost the logging
// thread nothing.
class logger_adapter_python final : public base::logger_adapter {
public:
    // Starts the worker, reads the level numbers of `logging` and the levels
    // of the component loggers, and follows their changes from now on (takes
    // the interpreter lock; a Python error propagates).
    logger_adapter_python();
    // Drops the records still queued and joins the worker (with the
    // interpreter lock released, should the destroying thread hold it).
    ~logger_adapter_python() override;
    logger_adapter_python(const logger_adapter_python&) = delete;
    logger_adapter_python& operator=(const logger_adapter_python&) = delete;

    std::string name() const override;
    void log(int level, const std::string& logger_name, const std::string& message) override;
    void log_deferred(int level, const std::string& logger_name,
                      std::shared_ptr<const base::deferred_message> message) override;
    bool wants(int level, std::string_view logger_name) const noexcept override;

    // The Python level number of a native level: debug, info, warning as
    // such, error (3) as `CRITICAL`, any other value as `ERROR`.
    int python_level(int level) const noexcept;

    // What the worker and the bridge share; the worker's tasks own it.
    class shared_state;

private:
    std::shared_ptr<shared_state> state_;
    async::queue worker_;
};

} // namespace py_core
