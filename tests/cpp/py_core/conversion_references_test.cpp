#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <pybind11/embed.h>

#include "py_core/numpy_arrays.hpp"
#include "python_test_scope.hpp"

namespace py = pybind11;

namespace {

// A native thread that holds a lock of its own drops the last native
// reference to a Python object while the interpreter lock is held by a
// thread that may wait for that same lock. The drop must not wait for the
// interpreter lock; the object goes once the main thread runs its pending
// calls.
TEST(shared_py_object, a_native_thread_drops_a_reference_without_waiting_for_the_interpreter_lock)
{
    python_test::scope python;
    python.run("class Held: pass\nheld = Held()\nimport weakref\nwatch = weakref.ref(held)\n");
    auto shared = py_core::share_py_object(python.get("held"));
    python.run("del held\n");
    ASSERT_FALSE(python.get("watch")().is_none());

    std::mutex state; // stands for a dataset's state lock
    std::promise<void> dropped;
    std::thread worker([&] {
        const std::lock_guard<std::mutex> guard(state);
        shared.reset();
        dropped.set_value();
    });
    const bool done = dropped.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the drop waited for the interpreter lock";
    {
        // Lets a waiting worker finish either way, so the test ends.
        py::gil_scoped_release unlocked;
        worker.join();
    }
    // The interpreter's main thread (this one) drops the reference.
    ASSERT_EQ(Py_MakePendingCalls(), 0);
    EXPECT_TRUE(python.get("watch")().is_none());
}

} // namespace
