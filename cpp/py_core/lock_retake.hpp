#pragma once

#include <Python.h>

namespace py_core {

// Taking the interpreter lock back once the interpreter has begun to end
// ends the thread with a forced unwind, and the unwind through a binding's
// frames drops the Python objects they hold without the lock (the process
// crashes there, or stops in a destructor, where no unwind may pass). So
// every binding that gives the lock up takes it back only through this
// gate, which the interpreter's exit handlers close: a thread that comes
// back after that stays here for good, holding nothing of the interpreter,
// and the process ends around it.

// Takes the lock back for `saved` (what `PyEval_SaveThread` returned), or
// parks the calling thread for good once the gate is closed. The thread
// that closed the gate (the one ending the interpreter) always passes, and
// so do threads made after the closing (an exit handler's own, which it
// may join).
void retake_interpreter_lock(PyThreadState* saved) noexcept;

// Closes the gate. Called by an exit handler with the lock held: gives the
// lock up until the threads already taking it back have it, for at most
// `closing_wait`, so that none is caught between the two.
void close_lock_retaking() noexcept;

// In a forked child only the forking thread exists: no other is taking the
// lock back.
void reset_lock_retaking_in_child() noexcept;

// The interpreter lock given up for a scope and taken back through the
// gate at its end. Made with the lock held.
class lock_released {
public:
    lock_released() noexcept : saved_(PyEval_SaveThread()) {}
    ~lock_released() { retake_interpreter_lock(saved_); }
    lock_released(const lock_released&) = delete;
    lock_released& operator=(const lock_released&) = delete;

private:
    PyThreadState* const saved_;
};

} // namespace py_core
