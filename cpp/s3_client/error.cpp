/*
 * Turns a failed S3 or STS answer, or a transfer that got no answer, into one error value with a
 * kind, a text and a retry class. For an answer, the XML body is read first, and the HTTP status
 * and the request id header fill in what the body lacks. The kind comes from a fixed table of
 * service codes, while the retry class is worked out separately from code, status and kind.
 * Failures are returned as values here, not thrown.
 */
#include "s3_client/error.hpp"

#include <array>
#include <utility>

#include "s3_client/xml_replies.hpp"

namespace s3_client {

namespace {

// Several spellings of a code share one kind. The array size must equal the number of rows: a
// larger size would add rows with an empty name and the zero value incomplete_signature, and an
// empty code would then match them.
constexpr std::array<std::pair<std::string_view, errors>, 46> known_codes{{
    {"IncompleteSignature", errors::incomplete_signature},
    {"InternalFailure", errors::internal_failure},
    {"InternalError", errors::internal_failure},
    {"InternalServerError", errors::internal_failure},
    {"InvalidAction", errors::invalid_action},
    {"InvalidClientTokenId", errors::invalid_client_token_id},
    {"InvalidParameterCombination", errors::invalid_parameter_combination},
    {"InvalidQueryParameter", errors::invalid_query_parameter},
    {"InvalidParameterValue", errors::invalid_parameter_value},
    {"MissingAction", errors::missing_action},
    {"MissingAuthenticationToken", errors::missing_authentication_token},
    {"MissingParameter", errors::missing_parameter},
    {"OptInRequired", errors::opt_in_required},
    {"RequestExpired", errors::request_expired},
    {"ServiceUnavailable", errors::service_unavailable},
    {"Throttling", errors::throttling},
    {"ThrottlingException", errors::throttling},
    {"ValidationError", errors::validation},
    {"ValidationException", errors::validation},
    {"AccessDenied", errors::access_denied},
    {"AccessDeniedException", errors::access_denied},
    {"ResourceNotFound", errors::resource_not_found},
    {"ResourceNotFoundException", errors::resource_not_found},
    {"UnrecognizedClient", errors::unrecognized_client},
    {"UnrecognizedClientException", errors::unrecognized_client},
    {"MalformedQueryString", errors::malformed_query_string},
    {"SlowDown", errors::slow_down},
    {"RequestTimeTooSkewed", errors::request_time_too_skewed},
    {"InvalidSignature", errors::invalid_signature},
    {"SignatureDoesNotMatch", errors::signature_does_not_match},
    {"InvalidAccessKeyId", errors::invalid_access_key_id},
    {"RequestTimeout", errors::request_timeout},
    {"RequestTimeoutException", errors::request_timeout},
    {"BucketAlreadyExists", errors::bucket_already_exists},
    {"BucketAlreadyOwnedByYou", errors::bucket_already_owned_by_you},
    {"EncryptionTypeMismatch", errors::encryption_type_mismatch},
    {"InvalidObjectState", errors::invalid_object_state},
    {"InvalidRequest", errors::invalid_request},
    {"InvalidWriteOffset", errors::invalid_write_offset},
    {"NoSuchBucket", errors::no_such_bucket},
    {"NoSuchKey", errors::no_such_key},
    {"NoSuchUpload", errors::no_such_upload},
    {"ObjectAlreadyInActiveTierError", errors::object_already_in_active_tier},
    {"ObjectNotInActiveTierError", errors::object_not_in_active_tier},
    {"TooManyParts", errors::too_many_parts},
    {"NotFound", errors::resource_not_found},
}};

// Knows more codes than the table above. RequestLimitExceeded, for one, has no row there, so its
// kind is unknown, yet error_from_reply still gives it the throttling retry class.
bool is_throttling_code(std::string_view code) noexcept
{
    return code == "Throttling" || code == "ThrottlingException" || code == "SlowDown" ||
           code == "RequestLimitExceeded" || code == "TooManyRequestsException" || code == "RequestThrottled" ||
           code == "BandwidthLimitExceeded" || code == "ProvisionedThroughputExceededException";
}

// What a bodiless answer says through its status alone.
errors type_of_status(int status) noexcept
{
    switch (status) {
    case 401:
    case 403: return errors::access_denied;
    case 404: return errors::resource_not_found;
    case 429: return errors::throttling;
    case 500: return errors::internal_failure;
    case 503: return errors::service_unavailable;
    // A status such as 502 has no kind here but is still retried, because error_from_reply also
    // tests for 500 and above itself.
    default: return errors::unknown;
    }
}

} // namespace

errors error_type_of(std::string_view code) noexcept
{
    // The match is exact and minds case; a linear scan is enough for a table this small, read only
    // when a request has failed.
    for (const auto& [name, type] : known_codes) {
        if (name == code) {
            return type;
        }
    }
    return errors::unknown;
}

error error_from_reply(int status, std::string_view body, std::string_view request_id_header)
{
    error e;
    e.status = status;
    // An empty body, broken XML or a document without an Error element leaves the name, message
    // and id empty, and the fallbacks below take over.
    if (const auto parsed = parse_error_document(body)) {
        e.exception_name = parsed->code;
        e.message = parsed->message;
        e.request_id = parsed->request_id;
    }
    if (e.request_id.empty()) {
        e.request_id = std::string(request_id_header);
    }
    e.type = e.exception_name.empty() ? type_of_status(status) : error_type_of(e.exception_name);
    if (e.exception_name.empty() && e.type == errors::unknown) {
        e.type = type_of_status(status);
    }
    // Throttling is tested first because the cases overlap: SlowDown with status 503 would
    // otherwise end up as plain retryable. An error that meets neither test, such as NoSuchKey
    // with 404, keeps the default not_retryable.
    if (is_throttling_code(e.exception_name) || status == 429) {
        e.retryable = retry_kind::throttling;
    } else if (status >= 500 || e.type == errors::request_timeout || e.type == errors::internal_failure ||
               e.type == errors::service_unavailable || e.type == errors::throttling ||
               e.type == errors::request_time_too_skewed || e.type == errors::request_expired) {
        e.retryable = retry_kind::retryable;
    }
    // Set only when nothing was received; a body that came but could not be understood leaves the
    // message empty.
    if (e.message.empty() && body.empty()) {
        e.message = "No response body.";
    }
    return e;
}

error network_error(std::string_view text)
{
    error e;
    e.type = errors::network_connection;
    e.exception_name = "";
    e.message = std::string(text);
    // The status stays 0, since no answer came.
    e.retryable = retry_kind::retryable;
    return e;
}

} // namespace s3_client
