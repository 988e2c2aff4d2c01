#pragma once

#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace morvenic_api {

// Root of the dataset API's own errors.
class exception : public base::exception {
public:
    explicit exception(std::string message);
};

// "Column name cannot be empty."
class empty_column_name_exception : public exception {
public:
    empty_column_name_exception();
};

// "Cannot tag the dataset view. {}"
class cannot_tag_view : public exception {
public:
    explicit cannot_tag_view(std::string_view detail);
};

// "Cannot open an uncommitted version. Please use the original dataset instead."
class cannot_open_uncommitted_version : public exception {
public:
    cannot_open_uncommitted_version();
};

// "Link to type of '{}' is not supported yet."
class invalid_link_type : public exception {
public:
    explicit invalid_link_type(std::string_view type_name);
};

// A type and a storage format that do not go together.
class invalid_type_and_format_pair : public exception {
public:
    invalid_type_and_format_pair(std::string_view type_name, std::string_view format);
};

// A string type name that names no type.
class unknown_string_type : public exception {
public:
    explicit unknown_string_type(std::string_view name);
};

} // namespace morvenic_api
