#pragma once

#include <memory>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/promise.hpp"
#include "async/task.hpp"
#include "gcs_client/status.hpp"
#include "storage/cloud/gcs_errors.hpp"
#include "storage/cloud/gcs_state.hpp"
#include "storage/dispatch/work_queues.hpp"

namespace storage::impl {

// The frame of every GCS request: the credential check, then `start` on the
// main queue (a failed check fails the operation with its own error and
// sends nothing). `start` returns the operation's promise.
template <typename Start>
auto gcs_operation(const std::shared_ptr<gcs_core>& core, Start start)
{
    return gcs_ensure_fresh(core).then([start = std::move(start)]() mutable { return start(); },
                                       async::continuation_target::main());
}

// Runs `work()` on a storage worker at `priority`.
template <typename Work>
auto gcs_task(Work work, std::int32_t priority = async::urgent_priority)
{
    return async::run_on_bg_queue(storage_work_queue(), std::move(work), priority);
}

inline constexpr int gcs_attempts = 7;

// The client a request goes through, chosen now; a slot without one (only
// between the fork hooks) fails the request with the slot's status.
std::shared_ptr<const gcs_client::client> gcs_client_for(const gcs_state& state, const std::string& path);

// Runs `request(client)` up to seven times while it fails with a transient
// status, choosing the client afresh each time; a status `accept` takes is
// returned as it is; any other failure, and the last, is thrown translated.
template <typename Request, typename Accept>
auto gcs_with_tries(const gcs_state& state, const std::string& path, Request request, Accept accept)
{
    for (int attempt = 1;; ++attempt) {
        auto result = request(*gcs_client_for(state, path));
        if (result.ok() || accept(result.error())) {
            return result;
        }
        if (!gcs_client::is_transient(result.error().code) || attempt >= gcs_attempts) {
            throw_gcs_error(result.error(), path);
        }
    }
}

} // namespace storage::impl
