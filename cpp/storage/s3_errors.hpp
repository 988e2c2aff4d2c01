#pragma once

#include <exception>
#include <string_view>

#include "s3_client/error.hpp"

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

// Raises the storage exception of a failed S3 request, its message "[S3] ..."
// with "action={} resource={} status={} code={} message={}" and the request
// id when there is one.
[[noreturn]] void throw_s3_error(const s3_client::error& e, std::string_view resource, std::string_view action);

// The retry predicate of the conditional writes: a refused condition and an
// existing key are final, everything else is tried again.
bool s3_conditional_retry_predicate(const std::exception_ptr& error);

} // namespace storage
