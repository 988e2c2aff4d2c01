/*
 * Captures a container's storage handles, column id and branch id for one conversion, and claims
 * serial numbers through a counter object in the dataset's storage. A claim checks its input,
 * derives the counter's path from branch and column, and runs under a retry policy, so columns and
 * branches count separately.
 */
#include "morvenic/column/column_convert_context.hpp"

#include <fmt/format.h>

#include "async/retry_policy.hpp"
#include "async/retryable_promise.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/log/exceptions.hpp"

namespace morvenic::impl {

column_convert_context::column_convert_context(const data_container_base& container, std::uint32_t column_id)
    : link_storage_(container.link_resolver())
    , writer_(container.link_writer())
    , reader_(container.dataset_reader())
    , counter_writer_(container.dataset_writer())
    , column_id_(column_id)
    , branch_id_(container.branch()->id())
{
}

std::string column_convert_context::counter_path(const std::string& branch_id, std::uint32_t column_id)
{
    // The inner format already ends in a slash: branch "main" and column 3 give
    // "_morvenic_log/main/_sequences/3".
    return fmt::format("{}_sequences/{}", fmt::format("{}/{}/", "_morvenic_log", branch_id), column_id);
}

async::promise<std::uint64_t> column_convert_context::claim_serial_range(std::uint64_t count)
{
    if (count == 0) {
        throw morvlog::exception("CAS counter: claim_range count must be > 0");
    }
    // Like the zero count above, a missing writer throws from the call itself, not through the
    // promise.
    if (!counter_writer_) {
        throw std::invalid_argument("No writer available for serial numbers. Dataset may be read-only.");
    }
    async::retry_policy policy;
    policy.max_attempts = 1000;
    policy.deadline_ms = 90000;
    policy.deadline_enforced = true;
    policy.initial_delay_ms = 25;
    policy.max_delay_ms = 1000;
    policy.jitter = 1.0;
    policy.is_retryable = morvlog::is_retryable_write_error;
    auto path = counter_path(branch_id_, column_id_);
    auto writer = counter_writer_;
    // Writer, path and count are captured by value, so a later attempt does not depend on this
    // context still being alive.
    return async::make_retryable_promise(
        [writer, path, count] {
            return morvlog::claim_counter_range(writer, path, count,
                                                [] { return async::make_fulfilled_promise(std::uint64_t{1}); });
        },
        std::move(policy));
}

std::shared_ptr<column_convert_context> make_column_context(const data_container_base& container,
                                                            std::uint32_t column_id)
{
    return std::make_shared<column_convert_context>(container, column_id);
}

} // namespace morvenic::impl
