/*
 * Maps HTTP answers to status codes and says which codes are worth a retry. The two work in
 * sequence: the code chosen for an HTTP status decides whether is_transient() accepts it.
 */
#include "gcs_client/status.hpp"

namespace gcs_client {

status_code code_of_http_status(std::int32_t http_status) noexcept
{
    if (http_status >= 200 && http_status < 300) {
        return status_code::ok;
    }
    switch (http_status) {
    case 400: return status_code::invalid_argument;
    case 401: return status_code::unauthenticated;
    case 403: return status_code::permission_denied;
    case 404: return status_code::not_found;
    case 408: return status_code::deadline_exceeded;
    case 409: return status_code::aborted;
    case 412: return status_code::failed_precondition;
    case 416: return status_code::out_of_range;
    case 429: return status_code::resource_exhausted;
    case 500: return status_code::internal;
    case 501: return status_code::unimplemented;
    case 502:
    case 503:
    case 504: return status_code::unavailable;
    default: break;
    }
    // A 410 becomes FAILED_PRECONDITION, while a 302 or a 505 becomes UNKNOWN. Neither code is
    // transient, so a status not listed above is not marked for retry.
    return http_status >= 400 && http_status < 500 ? status_code::failed_precondition : status_code::unknown;
}

bool is_transient(status_code code) noexcept
{
    return code == status_code::deadline_exceeded || code == status_code::resource_exhausted ||
           code == status_code::aborted || code == status_code::internal || code == status_code::unavailable;
}

} // namespace gcs_client
