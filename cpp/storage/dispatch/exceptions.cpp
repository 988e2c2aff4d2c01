/*
 * Builds the message texts and structured parameters of the storage and client errors that need
 * more than a fixed format. The constructors pass their arguments through small helpers before the
 * base class is initialised, so an error is complete once constructed.
 */
#include "storage/dispatch/exceptions.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace storage {

namespace {

// The error code is left out of this text and travels only in the parameters below, so code that
// needs it must read "errorCode" there.
std::string reader_error_text(const std::string& resource, const std::string& message)
{
    return base::compose_message({"Storage reader error:", "resource:", resource, "message:", message});
}

base::exception_parameters reader_error_parameters(const std::string& resource, int error_code,
                                                   const std::string& message)
{
    return {{"resource", resource}, {"errorCode", std::to_string(error_code)}, {"message", message}};
}

// The last part gets its space too: {"a", "b"} gives "a b ".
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

// Shares the reader's text and parameters, so only the exception type tells a failed write from a
// failed read.
writer_error::writer_error(const std::string& resource, int error_code, const std::string& message)
    : exception(reader_error_text(resource, message), reader_error_parameters(resource, error_code, message))
{
}

storage_key_not_found::storage_key_not_found(std::string_view key) : exception(base::compose_message({key})) {}

storage_key_not_found::storage_key_not_found(std::string_view prefix, std::string_view key)
    : exception(base::compose_message({prefix, key}))
{
}

storage_other_error::storage_other_error(std::string_view part) : exception(join_parts({part})) {}

storage_other_error::storage_other_error(std::initializer_list<std::string_view> parts) : exception(join_parts(parts))
{
}

// Because every joined part ends in a space, the two texts can be appended directly.
storage_exeeded_block_limit::storage_exeeded_block_limit(std::string_view prefix,
                                                         std::initializer_list<std::string_view> parts)
    : exception(join_parts({prefix}) + join_parts(parts))
{
}

} // namespace storage

namespace client {

// The URL and settings are kept for the handler and do not appear in the message.
read_only_error::read_only_error(std::string url, std::map<std::string, std::string> settings)
    : exception("You don't have access to write to this dataset.")
    , url_(std::move(url))
    , settings_(std::move(settings))
{
}

} // namespace client
