#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace gcs_client {

// The canonical status numbering the storage layer translates: 0 OK,
// 1 CANCELLED, 2 UNKNOWN, 3 INVALID_ARGUMENT, 4 DEADLINE_EXCEEDED,
// 5 NOT_FOUND, 6 ALREADY_EXISTS, 7 PERMISSION_DENIED, 8 RESOURCE_EXHAUSTED,
// 9 FAILED_PRECONDITION, 10 ABORTED, 11 OUT_OF_RANGE, 12 UNIMPLEMENTED,
// 13 INTERNAL, 14 UNAVAILABLE, 15 DATA_LOSS, 16 UNAUTHENTICATED.
enum class status_code : std::int32_t {
    ok = 0,
    cancelled = 1,
    unknown = 2,
    invalid_argument = 3,
    deadline_exceeded = 4,
    not_found = 5,
    already_exists = 6,
    permission_denied = 7,
    resource_exhausted = 8,
    failed_precondition = 9,
    aborted = 10,
    out_of_range = 11,
    unimplemented = 12,
    internal = 13,
    unavailable = 14,
    data_loss = 15,
    unauthenticated = 16,
};

// The outcome of one request: a code and the service's (or the
// transport's) explanation. Never carries a token or a key.
struct status {
    status_code code = status_code::ok;
    std::string message;

    bool ok() const noexcept { return code == status_code::ok; }
    std::int32_t number() const noexcept { return static_cast<std::int32_t>(code); }
};

// The code of an HTTP answer: 2xx OK; 400 INVALID_ARGUMENT; 401
// UNAUTHENTICATED; 403 PERMISSION_DENIED; 404 NOT_FOUND; 408
// DEADLINE_EXCEEDED; 409 ABORTED; 412 FAILED_PRECONDITION; 416
// OUT_OF_RANGE; 429 RESOURCE_EXHAUSTED; 500 INTERNAL; 501 UNIMPLEMENTED;
// 502, 503 and 504 UNAVAILABLE; any other 4xx FAILED_PRECONDITION, any other
// status UNKNOWN.
status_code code_of_http_status(std::int32_t http_status) noexcept;

// Statuses worth the same request again: DEADLINE_EXCEEDED,
// RESOURCE_EXHAUSTED, ABORTED, INTERNAL and UNAVAILABLE.
bool is_transient(status_code code) noexcept;

// A value or the status that explains its absence. The status of a value
// is OK; an error status is never OK.
template <typename T>
class status_or {
public:
    status_or(T value) : value_(std::move(value)) {}
    status_or(status s) : status_(std::move(s))
    {
        if (status_.ok()) {
            status_ = status{status_code::unknown, "no value"};
        }
    }

    bool ok() const noexcept { return value_.has_value(); }
    const status& error() const noexcept { return status_; }
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

private:
    std::optional<T> value_;
    status status_;
};

} // namespace gcs_client
