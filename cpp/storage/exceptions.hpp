#pragma once

#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace storage {

// Base of every storage error; also thrown directly for a provider's own
// refusals.
class exception : public base::exception {
public:
    using base::exception::exception;
};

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
class storage_key_already_exists : public exception {
public:
    storage_key_already_exists(std::string_view prefix, std::string_view key);
};

// A conditional write found another version, or no object at all.
class storage_precondition_failed : public exception {
public:
    storage_precondition_failed(std::string_view prefix, std::string_view key);
};

// Local write and lock failures; the message is used as given.
class write_exception : public exception {
public:
    using exception::exception;
};

// "Unknown memory policy".
class unknown_memory_policy : public exception {
public:
    unknown_memory_policy();
};

// "Failed to sign url: {}".
class storage_sign_url_failed : public exception {
public:
    explicit storage_sign_url_failed(std::string_view what);
};

// "The provided token has expired."
class expired_token_exception : public exception {
public:
    expired_token_exception();
};

// Any provider failure without a more specific class; the parts are joined,
// each followed by a space.
class storage_other_error : public exception {
public:
    explicit storage_other_error(std::string_view part);
    storage_other_error(std::initializer_list<std::string_view> parts);
};

class storage_access_denied : public exception {
public:
    using exception::exception;
};

class storage_network_connection : public exception {
public:
    using exception::exception;
};

// The block-count limit of a blob store.
class storage_exeeded_block_limit : public exception {
public:
    storage_exeeded_block_limit(std::string_view prefix, std::initializer_list<std::string_view> parts);
};

class gcs_storage_provider_failed : public exception {
public:
    using exception::exception;
};

// "Azure credentials chain is invalid".
class invalid_azure_credentials_chain : public exception {
public:
    invalid_azure_credentials_chain();
};

class aws_web_identity_unavailable : public exception {
public:
    using exception::exception;
};

// "Cannot initialize libcurl global state: got non-zero return code <code>".
class curl_initialization_failed : public exception {
public:
    explicit curl_initialization_failed(int code);
};

} // namespace storage

namespace client {

// Base of the errors of opening storage for a dataset URL.
class exception : public base::exception {
public:
    using base::exception::exception;
};

// "The url schema '{}' is not supported by morvenic."
class invalid_schema_error : public exception {
public:
    explicit invalid_schema_error(std::string_view scheme);
};

// The named provider has no credentials set up.
class storage_provider_missing_error : public exception {
public:
    explicit storage_provider_missing_error(std::string_view provider);
};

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

// "Http writer type is not supported yet".
class unsupported_writer_type : public exception {
public:
    unsupported_writer_type();
};

} // namespace client

namespace http {

// "Invalid URI format. Expected: scheme://container/object_path. Got: " and
// the location.
class invalid_uri : public base::exception {
public:
    explicit invalid_uri(std::string_view location);
};

} // namespace http
