#pragma once

#include <memory>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/promise.hpp"
#include "async/retryable_promise.hpp"
#include "async/task.hpp"
#include "storage/cloud/azure_state.hpp"
#include "storage/dispatch/work_queues.hpp"

namespace storage::impl {

// The frame of every Azure request: the credential check, then `start` on
// the main queue (a failed check fails the operation with its own error and
// sends nothing). `start` returns the operation's promise.
template <typename Start>
auto azure_operation(const std::shared_ptr<azure_core>& core, Start start)
{
    return azure_ensure_fresh(core).then([start = std::move(start)]() mutable { return start(); },
                                         async::continuation_target::main());
}

// Runs `work(snapshot)` on a storage worker at `priority`; the snapshot of
// client and settings is taken now, after the credential check.
template <typename Work>
auto azure_task(const std::shared_ptr<azure_state>& state, Work work, std::int32_t priority = async::urgent_priority)
{
    return async::run_on_bg_queue(
        storage_work_queue(),
        [snapshot = state->snapshot(), work = std::move(work)]() mutable { return work(snapshot); }, priority);
}

// Seven attempts, the next at once; a rejection the service will repeat
// (a 4xx answer) is not tried again.
bool azure_attempt_retryable(const std::exception_ptr& error);
inline constexpr std::int32_t azure_read_attempts = 7;

template <typename Attempt>
auto azure_retried(Attempt attempt)
{
    async::retry_policy policy;
    policy.max_attempts = azure_read_attempts;
    policy.is_retryable = azure_attempt_retryable;
    return async::make_retryable_promise(std::move(attempt), std::move(policy));
}

} // namespace storage::impl
