#pragma once

#include <utility>

#include "async/queue.hpp"
#include "async/task.hpp"

namespace async {

// Where a promise's continuation runs: on the process's main queue (the
// default; resolved when the continuation is dispatched), on a given queue,
// or on whichever thread completes the promise.
class continuation_target {
public:
    continuation_target() noexcept = default;

    static continuation_target main() noexcept { return continuation_target(kind::main, {}); }
    static continuation_target any_thread() noexcept { return continuation_target(kind::none, {}); }
    static continuation_target on(queue q) noexcept { return continuation_target(kind::given, std::move(q)); }

    // The queue to post to; an empty handle means "run here".
    queue resolve() const;

    // Runs `task` on the target: inline when the calling thread belongs to
    // the target queue (or there is none), else posted with the urgent
    // priority.
    void dispatch(task_function task) const;

private:
    enum class kind : unsigned char { none, main, given };
    continuation_target(kind k, queue q) noexcept : kind_(k), queue_(std::move(q)) {}

    kind kind_ = kind::none;
    queue queue_;
};

// The targets continuations name, one definition each. A file that uses
// them says `using async::targets::here;` (and so on).
namespace targets {

// Where the promise completes: for short steps that neither block nor need
// a particular thread.
inline continuation_target here() noexcept
{
    return continuation_target::any_thread();
}

// The process's main queue.
inline continuation_target main_queue() noexcept
{
    return continuation_target::main();
}

// The given queue; where the promise completes while there is none (before
// the queues start or after they stop).
inline continuation_target on_queue_or_here(queue q) noexcept
{
    return q ? continuation_target::on(std::move(q)) : here();
}

} // namespace targets

} // namespace async
