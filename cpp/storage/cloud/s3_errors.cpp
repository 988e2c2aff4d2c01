/*
 * Turns the outcome of a failed S3 request into two decisions: whether to try again, and which
 * storage exception to raise. Request loops ask s3_is_retryable while they still hold the client's
 * error, then call throw_s3_error when they give up. The two predicates on exception pointers work
 * one level higher, on what was thrown, so the exception types chosen here also steer later
 * retries.
 */
#include "storage/cloud/s3_errors.hpp"

#include <fmt/format.h>

#include <string>

#include "storage/dispatch/exceptions.hpp"

namespace storage {

namespace {

using s3_client::errors;

// Kinds for which the same request would get the same answer. Anything not listed, including a
// kind added to the client later, counts as temporary.
bool permanent(errors t) noexcept
{
    switch (t) {
    case errors::missing_authentication_token:
    case errors::access_denied:
    case errors::resource_not_found:
    case errors::malformed_query_string:
    case errors::invalid_signature:
    case errors::invalid_access_key_id:
    case errors::bucket_already_exists:
    case errors::no_such_bucket:
    case errors::no_such_key:
    case errors::no_such_upload: return true;
    default: return false;
    }
}

// Used for the kinds that throw_s3_error gives no case of their own, which is why access_denied or
// no_such_key have no name here. An unlisted kind is shown by its number.
std::string name_of(errors t)
{
    switch (t) {
    case errors::incomplete_signature: return "INCOMPLETE_SIGNATURE";
    case errors::internal_failure: return "INTERNAL_FAILURE";
    case errors::invalid_action: return "INVALID_ACTION";
    case errors::invalid_client_token_id: return "INVALID_CLIENT_TOKEN_ID";
    case errors::invalid_parameter_combination: return "INVALID_PARAMETER_COMBINATION";
    case errors::invalid_query_parameter: return "INVALID_QUERY_PARAMETER";
    case errors::invalid_parameter_value: return "INVALID_PARAMETER_VALUE";
    case errors::missing_action: return "MISSING_ACTION";
    case errors::missing_authentication_token: return "MISSING_AUTHENTICATION_TOKEN";
    case errors::missing_parameter: return "MISSING_PARAMETER";
    case errors::opt_in_required: return "OPT_IN_REQUIRED";
    case errors::request_expired: return "REQUEST_EXPIRED";
    case errors::service_unavailable: return "SERVICE_UNAVAILABLE";
    case errors::throttling: return "THROTTLING";
    case errors::validation: return "VALIDATION";
    case errors::unrecognized_client: return "UNRECOGNIZED_CLIENT";
    case errors::malformed_query_string: return "MALFORMED_QUERY_STRING";
    case errors::request_time_too_skewed: return "REQUEST_TIME_TOO_SKEWED";
    case errors::invalid_signature: return "INVALID_SIGNATURE";
    case errors::signature_does_not_match: return "SIGNATURE_DOES_NOT_MATCH";
    case errors::invalid_access_key_id: return "INVALID_ACCESS_KEY_ID";
    case errors::request_timeout: return "REQUEST_TIMEOUT";
    case errors::unknown: return "UNKNOWN";
    case errors::no_such_upload: return "NO_SUCH_UPLOAD";
    case errors::object_already_in_active_tier: return "OBJECT_ALREADY_IN_ACTIVE_TIER";
    case errors::object_not_in_active_tier: return "OBJECT_NOT_IN_ACTIVE_TIER";
    default: return "Error with code " + std::to_string(static_cast<int>(t));
    }
}

} // namespace

bool s3_is_retryable(errors type, int status, s3_client::retry_kind kind) noexcept
{
    // The client's verdict and status 400 win over the kind. For example, access_denied with
    // status 403 and not_retryable gives false, while the same kind with status 400 gives true.
    if (kind != s3_client::retry_kind::not_retryable || status == 400) {
        return true;
    }
    return !permanent(type);
}

void throw_s3_error(const s3_client::error& e, std::string_view resource, std::string_view action)
{
    // The client's "No response body." is treated like an empty message, so both read the same in
    // the error text.
    const std::string& message = e.message.empty() || e.message == "No response body."
                                     ? std::string("<no message in the response body>")
                                     : e.message;
    std::string detail = fmt::format("action={} resource={} status={} code={} message={}",
                                     action.empty() ? std::string_view("unknown") : action,
                                     resource.empty() ? std::string_view("<none>") : resource, e.status,
                                     e.exception_name.empty() ? std::string("unknown") : e.exception_name, message);
    if (!e.request_id.empty()) {
        detail += fmt::format(" request_id={}", e.request_id);
    }
    switch (e.type) {
    case errors::access_denied: throw storage_access_denied("[S3] Access denied: " + detail + " ");
    case errors::resource_not_found:
    case errors::no_such_bucket:
    case errors::no_such_key: throw storage_key_not_found("[S3] Key not found:", detail);
    // The type matters beyond the text: slow_down raises the base class, which both predicates
    // below let through for another attempt, while network_connection raises s3_no_answer, which
    // both refuse.
    case errors::slow_down: throw storage_network_connection("[S3] Network connection error: " + detail + " ");
    case errors::network_connection: throw s3_no_answer("[S3] Network connection error: " + detail + " ");
    case errors::bucket_already_exists:
    case errors::bucket_already_owned_by_you: throw storage_key_already_exists("[S3] Key already exists:", detail);
    default: throw storage_other_error({"[S3]", name_of(e.type), detail});
    }
}

bool s3_attempt_retryable(const std::exception_ptr& error)
{
    return !base::holds<s3_no_answer>(error);
}

bool s3_conditional_retry_predicate(const std::exception_ptr& error)
{
    // Rethrowing a null pointer is undefined behaviour, so it is answered first, as retryable.
    if (!error) {
        return true;
    }
    try {
        std::rethrow_exception(error);
    } catch (const storage_precondition_failed&) {
        return false;
    } catch (const storage_key_already_exists&) {
        return false;
    } catch (const s3_no_answer&) {
        return false;
    } catch (...) {
        return true;
    }
}

} // namespace storage
