#pragma once

#include <chrono>

namespace async {

// At process exit the static objects that tasks use (parsers, registries,
// allocators) are torn down while the pools' threads would still run
// continuations. The exit therefore stops the pools first: from the stop on
// no task and no timer callback starts, a task that queues more work parks
// its thread there, and each task already running is given a bounded time
// to finish, after which its thread parks before it touches its queue
// again. Parked threads wait for good on nothing that is ever destroyed;
// the process ends around them. Whoever waits for a task that never runs
// waits for good too, which is how a daemon thread ends at exit.
//
// Stops the pools for good (once; later calls only wait). Returns whether
// every running task finished within `bound`; a task stuck beyond it (a
// request that does not return) is left running. The calling thread is
// never parked by the stop: it may go on queueing work, which never runs.
bool stop_pools_for_exit(std::chrono::milliseconds bound) noexcept;

// How long the exit lets the tasks already running finish before it goes
// on, and how long any other wait of the exit lasts at most: a commit's
// steps take milliseconds; a request that does not return does not keep the
// process from ending.
inline constexpr std::chrono::milliseconds exit_task_bound{2000};

// Whether the pools have been stopped.
bool pools_stopped_for_exit() noexcept;

// Deletes a queue's state, or keeps it for good once the pools are
// stopped: their parked threads, and idle ones that wake after the stop,
// still look at it. Given to the `shared_ptr` that owns the state, so that
// a queue released in the process's last teardown frees nothing. A state
// with threads of its own has them ended first by `end_threads()`, which
// says false when the stop came before they all ended: the state is kept
// then too.
struct delete_unless_stopped_for_exit {
    template <typename T>
    void operator()(T* state) const noexcept
    {
        if (pools_stopped_for_exit()) {
            return;
        }
        if constexpr (requires { state->end_threads(); }) {
            if (!state->end_threads()) {
                return;
            }
        }
        delete state;
    }
};

// In a forked child only the forking thread exists: the tasks the other
// threads were running are not waited for by the child's own exit.
void forget_running_tasks_in_child() noexcept;

// Parks the calling thread for good, at exit: it runs nothing of ours after
// this, so the stop does not wait for a task it is in.
[[noreturn]] void park_thread_for_good() noexcept;

// Whether the calling thread is inside a task or a timer callback of one of
// the pools or queues.
bool runs_a_task() noexcept;

namespace impl {

// Brackets a task or a timer callback on the calling thread (a nested one
// runs within the thread's mark of the one around it). `enter_task` parks the thread instead once the
// pools are stopped; `leave_task` parks it after the task when the stop came
// while it ran; `leave_task_unparked` leaves it to the caller's next check
// (`park_if_stopped`), for a caller that holds a lock.
void enter_task() noexcept;
void leave_task() noexcept;
void leave_task_unparked() noexcept;

// Called once a task or a timer callback has returned, before its captures
// end or its error is reported, which then goes on to `leave_task`: parks
// the thread if the stop's bound ran out on the task first, for its captures'
// ends, or its error's report, may reach the process's static objects as
// they are torn down. Otherwise the stop waits for the task's end (up to
// its bound once more), and its captures end before the teardown begins.
void begin_task_end() noexcept;

// Parks the calling thread when the pools are stopped and it is inside a
// task: the work it would queue never runs, and the task goes no further.
void park_if_stopped_in_task() noexcept;

// Parks a queue's own thread between tasks (one that wakes from its wait
// for work) when the pools are stopped: it holds none of its queue's locks.
void park_if_stopped() noexcept;

} // namespace impl

} // namespace async
