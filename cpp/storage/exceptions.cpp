/*
 * Builds the message texts of the storage, client and HTTP exceptions. Each constructor composes
 * its text and passes it to the base class; the reader and writer errors add named parameters, so
 * a handler can take out the resource, code and message without parsing the text. Some classes
 * space their parts with the local join helper, others use compose_message or a format string.
 */
#include "storage/exceptions.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace storage {

namespace {

std::string reader_error_text(const std::string& resource, const std::string& message)
{
    return base::compose_message({"Storage reader error:", "resource:", resource, "message:", message});
}

// The code appears only here and not in the message text. Error 501 with "not_implemented" gives
// errorCode "501" and message "not_implemented" beside the resource.
base::exception_parameters reader_error_parameters(const std::string& resource, int error_code,
                                                   const std::string& message)
{
    return {{"resource", resource}, {"errorCode", std::to_string(error_code)}, {"message", message}};
}

// Puts a space after each part, the last one included: "a" and "b" give "a b " with a trailing
// space. An empty list gives an empty text. The parts are copied, so the viewed strings need to
// live only through the call.
std::string join_parts(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (const auto part : parts) {
        text.append(part);
        text.push_back(' ');
    }
    return text;
}

} // namespace

reader_error::reader_error(const std::string& resource, int error_code, const std::string& message)
    : exception(reader_error_text(resource, message), reader_error_parameters(resource, error_code, message))
{
}

writer_error::writer_error(const std::string& resource, int error_code, const std::string& message)
    : exception(reader_error_text(resource, message), reader_error_parameters(resource, error_code, message))
{
}

storage_key_not_found::storage_key_not_found(std::string_view key) : exception(base::compose_message({key})) {}

// Prefix and key are passed as separate parts, in that order; the constructor above takes a key
// alone.
storage_key_not_found::storage_key_not_found(std::string_view prefix, std::string_view key)
    : exception(base::compose_message({prefix, key}))
{
}

storage_key_already_exists::storage_key_already_exists(std::string_view prefix, std::string_view key)
    : exception(base::compose_message({prefix, key}))
{
}

storage_precondition_failed::storage_precondition_failed(std::string_view prefix, std::string_view key)
    : exception(base::compose_message({prefix, key}))
{
}

unknown_memory_policy::unknown_memory_policy() : exception("Unknown memory policy") {}

storage_sign_url_failed::storage_sign_url_failed(std::string_view what)
    : exception(fmt::format("Failed to sign url: {}", what))
{
}

expired_token_exception::expired_token_exception() : exception("The provided token has expired.") {}

storage_other_error::storage_other_error(std::string_view part) : exception(join_parts({part})) {}

storage_other_error::storage_other_error(std::initializer_list<std::string_view> parts)
    : exception(join_parts(parts))
{
}

// The two joined texts need no separator between them, because the first already ends in a space:
// prefix "p" with parts "a" and "b" gives "p a b ".
storage_exeeded_block_limit::storage_exeeded_block_limit(std::string_view prefix,
                                                         std::initializer_list<std::string_view> parts)
    : exception(join_parts({prefix}) + join_parts(parts))
{
}

invalid_azure_credentials_chain::invalid_azure_credentials_chain()
    : exception("Azure credentials chain is invalid")
{
}

// The return code is written into the text as a decimal number, so code 2 ends the message with
// "return code 2".
curl_initialization_failed::curl_initialization_failed(int code)
    : exception("Cannot initialize libcurl global state: got non-zero return code " + std::to_string(code))
{
}

} // namespace storage

namespace client {

// The quotes keep an empty scheme visible in the message, as ''.
invalid_schema_error::invalid_schema_error(std::string_view scheme)
    : exception(fmt::format("The url schema '{}' is not supported by morvenic.", scheme))
{
}

storage_provider_missing_error::storage_provider_missing_error(std::string_view provider)
    : exception(fmt::format("The storage provider '{}' is missing. Use dataset.set_creds_key() to set up the "
                            "provider credentials. See documentation: ",
                            provider))
{
}

// The text is fixed and names neither the URL nor the settings; both are moved into the
// exception's own fields, so they outlive the caller's copies.
read_only_error::read_only_error(std::string url, std::map<std::string, std::string> settings)
    : exception("You don't have access to write to this dataset.")
    , url_(std::move(url))
    , settings_(std::move(settings))
{
}

unsupported_writer_type::unsupported_writer_type() : exception("Http writer type is not supported yet") {}

} // namespace client

namespace http {

// The location is shown exactly as it was given, after the expected form.
invalid_uri::invalid_uri(std::string_view location)
    : base::exception(fmt::format("Invalid URI format. Expected: scheme://container/object_path. Got: {}", location))
{
}

} // namespace http
