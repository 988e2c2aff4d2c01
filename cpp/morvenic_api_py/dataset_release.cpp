// Releasing the native facade of a Python `Dataset`.
//
// Interpreter lock rules: the release may run on any thread, Python or not.
// A thread that holds the lock gives it up for the whole release (the commit
// it waits for continues on the main-queue thread, which itself takes the
// lock to deliver Python futures and log records). The main-queue thread
// never waits for work queued to itself: there the commit is detached.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <Python.h>
#include <pybind11/pybind11.h>

#include "async/post_to_main_queue.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "base/logger.hpp"
#include "morvenic_api/dataset.hpp"
#include "morvenic_api_py/dataset_binding.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

constexpr const char* release_commit_message = "Auto commit";

void log_release_commit_failure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        base::log_error("morvenic", "Auto commit of a released dataset failed: {}", e.what());
    } catch (...) {
        base::log_error("morvenic", "Auto commit of a released dataset failed");
    }
}

// Commits what the facade still holds. The facade is past its last owner, so
// the commit runs on the dataset and container it holds, not through it.
void commit_pending_changes(const morvenic_api::dataset& facade)
{
    if (!facade.has_pending_changes()) {
        return;
    }
    auto start = [state = facade.dataset_state(), container = facade.container()]() {
        return morvenic_api::dataset::commit_body({}, state, container, std::string(release_commit_message));
    };
    if (async::is_main_thread()) {
        // Waiting here would wait for this very thread; the detached commit
        // logs its own failure when it is dropped.
        async::detach(start());
        return;
    }
    auto done = async::to_std_future(async::post_to_main_queue(std::move(start)));
    try {
        done.get();
    } catch (...) {
        log_release_commit_failure(std::current_exception());
    }
}

// A thread that takes the interpreter lock back once the interpreter has
// begun to end is ended by the interpreter with a forced unwind. A release
// runs inside a deleter, where no unwind may pass (the process would stop
// there). So the interpreter's exit handlers close a gate first: a release
// on another thread that finishes after that stays parked until the process
// is gone, and the exit step lets the releases already taking the lock back
// through before the interpreter goes on ending.
class release_exit_gate {
public:
    // Whether the calling thread may take the lock back; counts it as
    // retaking until retaken() when it may.
    bool enter_retake()
    {
        std::lock_guard lock(mutex_);
        if (closed_ && std::this_thread::get_id() != closing_thread_) {
            return false;
        }
        ++retaking_;
        return true;
    }
    void retaken()
    {
        std::lock_guard lock(mutex_);
        --retaking_;
    }
    // Run by the interpreter's exit handlers, lock held: closes the gate and
    // gives the lock up until the threads retaking it have it (bounded).
    void close()
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            closing_thread_ = std::this_thread::get_id();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (retaking() && std::chrono::steady_clock::now() < deadline) {
            PyThreadState* const self = PyEval_SaveThread();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            PyEval_RestoreThread(self);
        }
    }

private:
    bool retaking()
    {
        std::lock_guard lock(mutex_);
        return retaking_ > 0;
    }

    std::mutex mutex_;
    bool closed_ = false;
    std::thread::id closing_thread_;
    int retaking_ = 0;
};

release_exit_gate& exit_gate()
{
    // Never destroyed: releases may run while static objects are torn down.
    static auto* const gate = new release_exit_gate();
    return *gate;
}

[[noreturn]] void park_until_process_exit()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void release(morvenic_api::dataset* facade, bool commit_first)
{
    // After finalisation no Python state may be touched, and the process is
    // going away: the facade is left as it is.
    if (facade == nullptr || Py_IsInitialized() == 0) {
        return;
    }
    PyThreadState* const locked = PyGILState_Check() != 0 ? PyEval_SaveThread() : nullptr;
    if (commit_first) {
        try {
            commit_pending_changes(*facade);
        } catch (...) {
            log_release_commit_failure(std::current_exception());
        }
    }
    delete facade;
    if (locked != nullptr) {
        if (!exit_gate().enter_retake()) {
            park_until_process_exit();
        }
        PyEval_RestoreThread(locked);
        exit_gate().retaken();
    }
}

} // namespace

morvenic_api::dataset::deleter python_dataset_deleter()
{
    return [](morvenic_api::dataset* facade) { release(facade, true); };
}

morvenic_api::dataset::deleter plain_dataset_deleter()
{
    return [](morvenic_api::dataset* facade) { release(facade, false); };
}

void install_release_exit_guard()
{
    static const bool installed = [] {
        py::module_::import("atexit").attr("register")(py::cpp_function([] { exit_gate().close(); }));
        return true;
    }();
    (void)installed;
}

} // namespace morvenic_api_py
