/*
 * Picks the queue afresh on each dispatch and leaves the choice between running inline and posting
 * to `run_or_enqueue`.
 */
#include "async/continuation_target.hpp"

namespace async {

queue continuation_target::resolve() const
{
    switch (kind_) {
    case kind::main: return current_main_queue();
    case kind::given: return queue_;
    case kind::none: break;
    }
    return {};
}

void continuation_target::dispatch(task_function task) const
{
    ::async::impl::run_or_enqueue(resolve(), std::move(task));
}

} // namespace async
