#pragma once

#include <exception>
#include <string_view>

#include "s3_client/error.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace storage {

// Whether a failed S3 request is worth another attempt: the client calls it
// retryable, its status is 400, or its kind is not one of the permanent ones
// (missing authentication, access denied, not found, malformed query,
// invalid signature or key, bucket exists, no such bucket, key or upload).
bool s3_is_retryable(s3_client::errors type, int status, s3_client::retry_kind kind) noexcept;
inline bool s3_is_retryable(const s3_client::error& e) noexcept
{
    return s3_is_retryable(e.type, e.status, e.retryable);
}

// A request that got no answer at all (no connection, a time-out). The client
// has already tried it again for its whole retry budget (thirty retries,
// 200 ms apart) before this is raised, so no further attempt of the request
// frame is made: with the service down, an operation fails after that budget
// rather than seven times it.
BASE_EXCEPTION_CLASS(s3_no_answer, storage_network_connection);

// Whether an attempt that failed with `error` is made again: everything but
// a request the client already retried for its whole budget.
bool s3_attempt_retryable(const std::exception_ptr& error);

// Raises the storage exception of a failed S3 request, its message "[S3] ..."
// with "action={} resource={} status={} code={} message={}" and the request
// id when there is one.
[[noreturn]] void throw_s3_error(const s3_client::error& e, std::string_view resource, std::string_view action);

// The retry predicate of the conditional writes: a refused condition, an
// existing key and a request without answer are final, everything else is
// tried again.
bool s3_conditional_retry_predicate(const std::exception_ptr& error);

} // namespace storage
