#pragma once

#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace storage {

// Base of every storage error; also thrown directly for a provider's own
// refusals.
BASE_EXCEPTION_CLASS(exception, base::exception);

// A read failed. Carries "resource", "errorCode" and "message" parameters;
// codes follow HTTP status numbers (501 "not_implemented" for an operation
// the provider does not offer).
class reader_error : public exception {
public:
    reader_error(const std::string& resource, int error_code, const std::string& message);
};

// A write failed; the same parameters and text as `reader_error`.
class writer_error : public exception {
public:
    writer_error(const std::string& resource, int error_code, const std::string& message);
};

// No object at the key. The one-part form (the key and a space) is the
// memory provider's; local files add the prefix "Key not found:".
class storage_key_not_found : public exception {
public:
    explicit storage_key_not_found(std::string_view key);
    storage_key_not_found(std::string_view prefix, std::string_view key);
};

// A create-only write met an existing object.
BASE_EXCEPTION_TEXT(storage_key_already_exists, exception, "{} {} ", std::string_view, std::string_view);

// A conditional write found another version, or no object at all.
BASE_EXCEPTION_TEXT(storage_precondition_failed, exception, "{} {} ", std::string_view, std::string_view);

// Local write and lock failures; the message is used as given.
BASE_EXCEPTION_CLASS(write_exception, exception);

BASE_EXCEPTION_TEXT(unknown_memory_policy, exception, "Unknown memory policy");

BASE_EXCEPTION_TEXT(storage_sign_url_failed, exception, "Failed to sign url: {}", std::string_view);

BASE_EXCEPTION_TEXT(expired_token_exception, exception, "The provided token has expired.");

// Any provider failure without a more specific class; the parts are joined,
// each followed by a space.
class storage_other_error : public exception {
public:
    explicit storage_other_error(std::string_view part);
    storage_other_error(std::initializer_list<std::string_view> parts);
};

BASE_EXCEPTION_CLASS(storage_access_denied, exception);

BASE_EXCEPTION_CLASS(storage_network_connection, exception);

// A transient failure that the storage provider itself reported. Reads of
// small coordination objects take it as "object absent"; retried writes
// try again.
BASE_EXCEPTION_CLASS(storage_provider_error, exception);

// The block-count limit of a blob store.
class storage_exeeded_block_limit : public exception {
public:
    storage_exeeded_block_limit(std::string_view prefix, std::initializer_list<std::string_view> parts);
};

BASE_EXCEPTION_CLASS(gcs_storage_provider_failed, exception);

BASE_EXCEPTION_TEXT(invalid_azure_credentials_chain, exception, "Azure credentials chain is invalid");

BASE_EXCEPTION_CLASS(aws_web_identity_unavailable, exception);

BASE_EXCEPTION_TEXT(curl_initialization_failed, exception,
                    "Cannot initialize libcurl global state: got non-zero return code {}", int);

} // namespace storage

namespace client {

// Base of the errors of opening storage for a dataset URL.
BASE_EXCEPTION_CLASS(exception, base::exception);

BASE_EXCEPTION_TEXT(invalid_schema_error, exception, "The url schema '{}' is not supported by morvenic.",
                    std::string_view);

// The named provider has no credentials set up.
BASE_EXCEPTION_TEXT(storage_provider_missing_error, exception,
                    "The storage provider '{}' is missing. Use dataset.set_creds_key() to set up the provider "
                    "credentials. See documentation: ",
                    std::string_view);

// A writer was asked for with read-only settings.
class read_only_error : public exception {
public:
    read_only_error(std::string url, std::map<std::string, std::string> settings);

    const std::string& url() const noexcept { return url_; }
    const std::map<std::string, std::string>& settings() const noexcept { return settings_; }

private:
    std::string url_;
    std::map<std::string, std::string> settings_;
};

BASE_EXCEPTION_TEXT(unsupported_writer_type, exception, "Http writer type is not supported yet");

} // namespace client

namespace http {

// "Invalid URI format. Expected: scheme://container/object_path. Got: " and
// the location.
BASE_EXCEPTION_TEXT(invalid_uri, base::exception,
                    "Invalid URI format. Expected: scheme://container/object_path. Got: {}", std::string_view);

} // namespace http
