#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/retryable_promise.hpp"
#include "storage/cloud/s3_connection.hpp"
#include "storage/cloud/s3_errors.hpp"
#include "storage/dispatch/work_queues.hpp"

// What the S3 reader and writer share: the attempt frame of their requests,
// the credential step and the fork hooks.
namespace storage::s3_impl {

inline constexpr std::int32_t request_priority = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int32_t max_attempts = 7;

// Runs `builder` (a blocking call returning a value, raising what is worth
// another attempt) as tasks on the storage work queue, at most seven times,
// one after the other; the first value wins. Without a predicate every
// failure but a request without answer (`s3_no_answer`) is tried again.
template <typename F>
auto run_attempts(F builder, async::retry_predicate predicate = {}) -> async::promise<std::invoke_result_t<F&>>
{
    async::retry_policy policy;
    policy.max_attempts = max_attempts;
    policy.is_retryable = predicate ? std::move(predicate) : async::retry_predicate(s3_attempt_retryable);
    return async::make_retryable_promise(
        [builder = std::move(builder)]() {
            return async::run_on_bg_queue(storage_work_queue(), builder, request_priority);
        },
        std::move(policy));
}

// The client a request goes out on; a provider whose clients were dropped
// before a fork and not yet rebuilt fails the attempt.
std::shared_ptr<const s3_client::client> client_of(const s3_provider_impl& impl);

// The credential step of every operation: refreshes expiring credentials
// through the provider's refresher ("r" or "w"), waits for a refresh in
// flight, and rebuilds clients dropped around a fork. Never blocks the
// caller.
async::promise<void> ensure_fresh(const std::shared_ptr<s3_provider_state>& state, const char* mode);

// A new provider state for `root` with its first client built.
std::shared_ptr<s3_provider_state> make_state(std::string root, const s3_settings& settings,
                                              credentials_refresher refresher);
// A state sharing the clients of `parent` under another root.
std::shared_ptr<s3_provider_state> derive_state(const s3_provider_state& parent, std::string root);

// Fork hooks: stop and drop the clients; afterwards the next operation builds
// new ones. They do no network work and never throw.
void before_fork(s3_provider_state& state) noexcept;

s3_settings to_settings(const credentials_map& map);

} // namespace storage::s3_impl
