#include <Python.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pytypes.h>

#include "base/fork_safe_mutex.hpp"
#include "py_core/numpy_arrays.hpp"
#include "py_core/python_gate.hpp"

namespace py_core {

namespace {

namespace py = pybind11;

// References dropped by threads that did not hold the interpreter lock,
// waiting for the interpreter's main thread to drop them. A native thread
// must not wait for the lock here: it may hold a lock of its own (a dataset's
// state lock, for one) that the thread holding the interpreter lock is
// waiting for, and neither would ever go on.
// A fork often catches a native thread queueing a drop, so the lock is
// fork-safe: the child's interpreter runs the queue too.
struct deferred_releases {
    base::fork_safe_mutex lock;
    std::vector<std::function<void()>> drops;
    bool scheduled = false;
    // Set with a drop queued, cleared when the queue is taken; read without
    // the lock by releases made with the interpreter lock held.
    std::atomic<bool> waiting{false};
};

deferred_releases& deferred()
{
    // Never destroyed: drops may still be queued while the process exits.
    static auto* releases = new deferred_releases();
    return *releases;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const deferred_made_at_load = &deferred();

// Runs on the interpreter's main thread with the lock held.
int drop_deferred(void*)
{
    std::vector<std::function<void()>> drops;
    {
        const std::lock_guard guard(deferred().lock);
        drops.swap(deferred().drops);
        deferred().scheduled = false;
        deferred().waiting.store(false, std::memory_order_relaxed);
    }
    for (auto& drop : drops) {
        drop();
    }
    return 0;
}

// Queues `drop` and asks the main thread to run the queue. When the
// interpreter's queue of pending calls is full, the drop waits for the next
// release that finds room, or for the next release made with the lock held.
void defer(std::function<void()> drop)
{
    const std::lock_guard guard(deferred().lock);
    deferred().drops.push_back(std::move(drop));
    deferred().waiting.store(true, std::memory_order_relaxed);
    if (!deferred().scheduled) {
        deferred().scheduled = Py_AddPendingCall(&drop_deferred, nullptr) == 0;
    }
}

// Drops the boxed reference from any thread. A thread that holds the
// interpreter lock drops it at once (and whatever other threads left
// waiting); any other thread hands it to the interpreter's main thread and
// goes on without waiting for the lock. Once the interpreter is finalising
// the object is left alone and only the box is freed.
template <typename Object>
void release_box(const Object* box) noexcept
{
    auto* owned = const_cast<Object*>(box);
    if (Py_IsInitialized() == 0 || !python_available()) {
        owned->release();
        delete owned;
        return;
    }
    if (PyGILState_Check() != 0) {
        delete owned;
        if (deferred().waiting.load(std::memory_order_relaxed)) {
            drop_deferred(nullptr);
        }
        return;
    }
    try {
        defer([owned] {
            if (!python_available()) {
                owned->release();
            }
            delete owned;
        });
    } catch (...) {
        // Out of memory for the queue: the reference is kept for good
        // rather than dropped without the lock.
        owned->release();
        delete owned;
    }
}

} // namespace

shared_py_object<py::object> share_py_object(py::handle object)
{
    return {new py::object(py::reinterpret_borrow<py::object>(object)), &release_box<py::object>};
}

shared_py_object<py::array> share_py_array(py::array array)
{
    return {new py::array(std::move(array)), &release_box<py::array>};
}

} // namespace py_core
