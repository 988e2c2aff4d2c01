#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace morvenic_api {

// Root of the dataset API's own errors.
BASE_EXCEPTION_CLASS(exception, base::exception);

BASE_EXCEPTION_TEXT(empty_column_name_exception, exception, "Column name cannot be empty.");

BASE_EXCEPTION_TEXT(cannot_tag_view, exception, "Cannot tag the dataset view. {}", std::string_view);

BASE_EXCEPTION_TEXT(cannot_open_uncommitted_version, exception,
                    "Cannot open an uncommitted version. Please use the original dataset instead.");

BASE_EXCEPTION_TEXT(invalid_link_type, exception, "Link to type of '{}' is not supported yet.", std::string_view);

// A type and a storage format that do not go together.
BASE_EXCEPTION_TEXT(invalid_type_and_format_pair, exception, "The type '{}' cannot be stored in the format '{}'.",
                    std::string_view, std::string_view);

// A string type name that names no type.
BASE_EXCEPTION_TEXT(unknown_string_type, exception, "Unknown string type '{}'.", std::string_view);

// The operation recorder's waiting writes are at their bound: the store
// takes records more slowly than they are made.
BASE_EXCEPTION_TEXT(recorder_backlog_full, exception,
                    "The operation recorder is {} record writes behind the storage; the call was not made. "
                    "Retry it once the records are stored, or stop logging.",
                    std::size_t);

} // namespace morvenic_api
