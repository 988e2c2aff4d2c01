#pragma once

namespace py_core {

// Native threads (the main-queue thread, background workers) call into Python
// only through this gate. The module closes it when the interpreter starts to
// shut down, after which no native thread takes the interpreter lock again:
// a thread that asks for the lock while the interpreter finalises would be
// torn down by the interpreter in the middle of native code.
class python_call {
public:
    // Enters the gate and takes the interpreter lock (re-entrant: a thread
    // that already holds the lock keeps it). `entered()` is false when the
    // gate is closed or the interpreter is not running; then nothing is held.
    python_call();
    ~python_call();
    python_call(const python_call&) = delete;
    python_call& operator=(const python_call&) = delete;

    bool entered() const noexcept { return entered_; }
    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_ = false;
    int gil_state_ = 0;
};

// Makes the calling native thread keep its Python thread state, so that its
// later `python_call`s take the interpreter lock with that state instead of
// making and destroying one each time. Call it inside an entered
// `python_call`; a thread that keeps its state releases it with
// `release_python_thread_state` before it ends.
void keep_python_thread_state();

// Destroys the thread state the calling thread kept, taking the interpreter
// lock through the gate (so it may wait for the lock). When the gate is
// closed it does nothing: the interpreter's finalisation disposes of the
// state.
void release_python_thread_state();

// True while native threads may call into Python.
bool python_available() noexcept;

// Closes the gate and waits, with the interpreter lock released, until no
// native thread is inside it. Called once the interpreter begins to exit.
void close_python_gate();

// Opens the gate again (the module body calls it on import).
void open_python_gate() noexcept;

// In a forked child only the forking thread exists: whatever the other
// threads held in the gate is gone, so its lock and count start afresh.
// The gate is also paused: the interpreter re-initialises its thread states
// and its lock only after the native fork handlers have run, so a native
// thread started by them waits at the gate (instead of taking the lock
// half-way through) until `resume_python_gate_after_fork`.
void reset_python_gate_in_child() noexcept;

// Lets waiting native threads into Python again once the interpreter has
// finished its own after-fork work in the child.
void resume_python_gate_after_fork() noexcept;

// Makes the interpreter call `resume_python_gate_after_fork` in every forked
// child (`os.register_at_fork`), once per process. Needs the interpreter
// lock; raises the Python error of a failed registration.
void resume_python_gate_in_forked_children();

} // namespace py_core
