#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace s3_client {

// The kinds of failure a request can end in, with the numbers callers test.
enum class errors : int {
    incomplete_signature = 0,
    internal_failure = 1,
    invalid_action = 2,
    invalid_client_token_id = 3,
    invalid_parameter_combination = 4,
    invalid_query_parameter = 5,
    invalid_parameter_value = 6,
    missing_action = 7,
    missing_authentication_token = 8,
    missing_parameter = 9,
    opt_in_required = 10,
    request_expired = 11,
    service_unavailable = 12,
    throttling = 13,
    validation = 14,
    access_denied = 15,
    resource_not_found = 16,
    unrecognized_client = 17,
    malformed_query_string = 18,
    slow_down = 19,
    request_time_too_skewed = 20,
    invalid_signature = 21,
    signature_does_not_match = 22,
    invalid_access_key_id = 23,
    request_timeout = 24,
    network_connection = 99,
    unknown = 100,
    bucket_already_exists = 129,
    bucket_already_owned_by_you = 130,
    encryption_type_mismatch = 131,
    invalid_object_state = 132,
    invalid_request = 133,
    invalid_write_offset = 134,
    no_such_bucket = 135,
    no_such_key = 136,
    no_such_upload = 137,
    object_already_in_active_tier = 138,
    object_not_in_active_tier = 139,
    too_many_parts = 140,
};

enum class retry_kind : std::uint8_t { not_retryable, retryable, throttling };

// A failed request: what the service (or the transport) said.
struct error {
    errors type = errors::unknown;
    // The service's code ("NoSuchKey"); empty when the answer had none.
    std::string exception_name;
    std::string message;
    std::string request_id;
    int status = 0;
    retry_kind retryable = retry_kind::not_retryable;
};

// The kind of a service code; codes without a kind of their own are `unknown`.
errors error_type_of(std::string_view code) noexcept;

// The error of an answer with a failure status, from its XML body when it has
// one (HEAD answers have none) and from the status otherwise.
error error_from_reply(int status, std::string_view body, std::string_view request_id_header);

// A transfer that got no answer.
error network_error(std::string_view text);

} // namespace s3_client
