#pragma once

#include <functional>

#include <pybind11/pybind11.h>

namespace py_core::impl {

// The asyncio side of one `await`: the asyncio future made for it, the loop
// that made it and the future's bound `cancel`. Every operation here needs
// the interpreter lock, and so does destroying a binding.
struct asyncio_binding {
    pybind11::object future;
    pybind11::object loop;
    pybind11::object cancel;

    // `asyncio.get_event_loop().create_future()`; raises the Python error of
    // either call.
    static asyncio_binding create();

    // Hands the result (or the exception) to the future on its own loop's
    // thread. A future that is already done by then (cancelled) is left alone.
    void deliver_result(pybind11::object value) const;
    void deliver_exception(pybind11::object error) const;

    // Cancels the future on its loop's thread. A closed loop is ignored.
    void cancel_on_loop() const;

    // Calls `on_cancelled` when the future ends cancelled. A Python error of
    // the callback, or of attaching it, is reported as unraisable.
    void on_cancelled(std::function<void()> on_cancelled) const;
};

} // namespace py_core::impl
