#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/provider_type.hpp"
#include "storage/linked/platform_client.hpp"

// The platform client's errors. Their root `backend::exception` (and
// `backend::incorrect_vek_path_error`) live with storage, which raises them
// too. Each class carries the message it is made with.
namespace backend {

// Status 400.
BASE_EXCEPTION_CLASS(bad_request_error, exception);

// Status 401.
BASE_EXCEPTION_CLASS(authentication_error, exception);

// Status 403 (other than the agreement answers).
BASE_EXCEPTION_CLASS(authorization_error, exception);

// Base of the terms-agreement errors (status 403 with an agreement code).
BASE_EXCEPTION_CLASS(agreement_error, authorization_error);

BASE_EXCEPTION_TEXT(not_logged_in_agreement_error, agreement_error,
                    "You are not logged in. Please log in to accept the agreement.");

// "You did not accept the agreement. Make sure you type in the dataset name
// exactly as it appears."; holds the terms that were shown and the dataset.
class agreement_not_accepted_error : public agreement_error {
public:
    agreement_not_accepted_error(std::vector<std::string> terms, std::string org, std::string dataset);

    const std::vector<std::string>& terms() const noexcept { return terms_; }
    const std::string& org() const noexcept { return org_; }
    const std::string& dataset() const noexcept { return dataset_; }

private:
    std::vector<std::string> terms_;
    std::string org_;
    std::string dataset_;
};

// Refused by the platform's permission check (raised by the callers of the
// check, not by a status).
BASE_EXCEPTION_CLASS(permission_denied_error, exception);

// Status 404.
BASE_EXCEPTION_CLASS(not_found_error, exception);

// Status 422.
BASE_EXCEPTION_CLASS(unprocessable_entity_error, exception);

// Any other status that is not a success (5xx, 3xx, other 4xx):
// "The platform answered with status {}: {}".
class unexpected_status_error : public exception {
public:
    unexpected_status_error(std::int32_t status, std::string_view text);

    std::int32_t status() const noexcept { return status_; }

private:
    std::int32_t status_;
};

// A cloud authentication provider could not produce its credential. The
// text says why ("Failed to authenticate with Azure. ..."); it never holds
// a token, a secret or a key.
BASE_EXCEPTION_CLASS(cloud_authentication_error, exception);

// The answer to the terms agreement was not taken by the platform, or the
// platform still asks for the terms after it was taken.
BASE_EXCEPTION_CLASS(agreement_failed_error, agreement_error);

} // namespace backend
