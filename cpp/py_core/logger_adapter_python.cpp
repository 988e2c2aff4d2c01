#include "py_core/logger_adapter_python.hpp"

#include <Python.h>

#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/task.hpp"
#include "py_core/exception_types.hpp"
#include "py_core/lock_retake.hpp"
#include "py_core/python_gate.hpp"
#include "py_core/python_log_levels.hpp"

namespace py = pybind11;

namespace py_core {

namespace {

enum level_slot { debug_slot, info_slot, warning_slot, error_slot, critical_slot };

struct queued_record {
    int level;
    std::string logger_name;
    std::shared_ptr<const base::deferred_message> message;
};

// The records queued since the worker last took them.
class pending_records {
public:
    // True when no delivery is queued yet: the caller queues one.
    bool add(queued_record record)
    {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
        return !std::exchange(delivery_queued_, true);
    }
    std::vector<queued_record> take()
    {
        std::lock_guard lock(mutex_);
        delivery_queued_ = false;
        return std::exchange(records_, {});
    }
    void clear()
    {
        std::vector<queued_record> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(records_);
    }

private:
    std::mutex mutex_;
    std::vector<queued_record> records_;
    bool delivery_queued_ = false;
};

} // namespace

class logger_adapter_python::shared_state {
public:
    int python_level(int level) const noexcept
    {
        switch (level) {
        case base::log_level::debug: return levels[debug_slot];
        case base::log_level::info: return levels[info_slot];
        case base::log_level::warning: return levels[warning_slot];
        case base::log_level::error: return levels[critical_slot];
        default: return levels[error_slot];
        }
    }

    // On the worker: hands the queued records to Python.
    void deliver();

    // DEBUG, INFO, WARNING, ERROR, CRITICAL of `logging`.
    std::array<int, 5> levels{};
    std::atomic<bool> stopped{false};
    pending_records pending;
};

void logger_adapter_python::shared_state::deliver()
{
    auto batch = pending.take();
    if (batch.empty() || stopped.load() || Py_IsInitialized() == 0) {
        return;
    }
    python_call call;
    if (!call) {
        return; // the interpreter is exiting
    }
    keep_python_thread_state();
    py::object get_logger;
    try {
        get_logger = py::module_::import("logging").attr("getLogger");
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("forwarding morvenic log records");
        return;
    }
    // Most records of a batch come from one component logger.
    const std::string* last_name = nullptr;
    py::object logger;
    for (const auto& record : batch) {
        // A bridge being destroyed drops the rest of its batch.
        if (stopped.load()) {
            return;
        }
        try {
            if (!logger || *last_name != record.logger_name) {
                logger = py::object();
                logger = get_logger(record.logger_name);
                last_name = &record.logger_name;
            }
            const int number = python_level(record.level);
            if (!logger.attr("isEnabledFor")(number).cast<bool>()) {
                continue;
            }
            // A text quoted from outside input (a library's message about a
            // damaged file) need not be UTF-8: such bytes become escapes.
            logger.attr("log")(number, error_text(record.message->text()));
        } catch (py::error_already_set& error) {
            // A failing logger: the record is lost.
            error.discard_as_unraisable("forwarding a morvenic log record");
        } catch (const std::exception&) {
            // A value the binding library could not convert: the record is lost.
        }
    }
    // Catches level changes that bypassed `setLevel` (an assigned `level`).
    refresh_python_log_levels();
}

logger_adapter_python::logger_adapter_python() : state_(std::make_shared<shared_state>()), worker_(async::bg_queue(1))
{
    py::gil_scoped_acquire lock;
    auto logging = py::module_::import("logging");
    state_->levels = {logging.attr("DEBUG").cast<int>(), logging.attr("INFO").cast<int>(),
                      logging.attr("WARNING").cast<int>(), logging.attr("ERROR").cast<int>(),
                      logging.attr("CRITICAL").cast<int>()};
    follow_python_log_levels();
    refresh_python_log_levels();
}

logger_adapter_python::~logger_adapter_python()
{
    state_->stopped.store(true);
    state_->pending.clear();
    worker_.clear();
    if (worker_.is_current_thread()) {
        release_python_thread_state();
        worker_ = {};
        return;
    }
    // The worker destroys its thread state before it is joined, here and not
    // at the end of the thread: whoever drops the last share of the queue
    // (a fork handler, say) may hold the interpreter lock. Waiting for that
    // task and for a batch waiting for the lock: never with the lock held.
    PyThreadState* saved = nullptr;
    if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
        saved = PyEval_SaveThread();
    }
    try {
        auto released = std::make_shared<std::promise<void>>();
        auto done = released->get_future();
        worker_.submit(
            [released] {
                release_python_thread_state();
                released->set_value();
            },
            async::urgent_priority);
        // A task dropped unrun breaks the promise, which ends the wait too.
        released.reset();
        done.wait();
    } catch (...) {
        // The state stays until the interpreter's finalisation.
    }
    worker_ = {};
    if (saved != nullptr) {
        retake_interpreter_lock(saved);
    }
}

std::string logger_adapter_python::name() const
{
    return "python";
}

int logger_adapter_python::python_level(int level) const noexcept
{
    return state_->python_level(level);
}

bool logger_adapter_python::wants(int level, std::string_view logger_name) const noexcept
{
    return python_keeps(level, logger_name);
}

void logger_adapter_python::log(int level, const std::string& logger_name, const std::string& message)
{
    log_deferred(level, logger_name, base::make_plain_message(message));
}

void logger_adapter_python::log_deferred(int level, const std::string& logger_name,
                                         std::shared_ptr<const base::deferred_message> message)
{
    if (state_->pending.add({level, logger_name, std::move(message)})) {
        try {
            worker_.submit([state = state_] { state->deliver(); }, async::urgent_priority);
        } catch (...) {
            // Nothing will deliver what is queued: drop it, so that the next
            // record queues a delivery again.
            (void)state_->pending.take();
            throw;
        }
    }
}

} // namespace py_core
