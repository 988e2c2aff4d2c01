// Releasing the native facade of a Python `Dataset`.
//
// Interpreter lock rules: the release may run on any thread, Python or not.
// A thread that holds the lock gives it up for the whole release (the commit
// it waits for continues on the main-queue thread, which itself takes the
// lock to deliver Python futures and log records). The main-queue thread
// never waits for work queued to itself: there the commit is detached.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <Python.h>

#include "async/post_to_main_queue.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "base/logger.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api_py/dataset/dataset_binding.hpp"
#include "py_core/lock_retake.hpp"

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
    // A release runs inside a deleter, where no unwind may pass: the lock is
    // taken back through the gate that parks a thread once the interpreter
    // has begun to end.
    if (locked != nullptr) {
        py_core::retake_interpreter_lock(locked);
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

} // namespace morvenic_api_py
