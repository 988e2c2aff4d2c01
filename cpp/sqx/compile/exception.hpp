#pragma once

#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace sqx {

// Errors of the query language.
BASE_EXCEPTION_CLASS(exception, base::exception);
// The query text does not parse: "Pos {column} - {parser message}".
BASE_EXCEPTION_CLASS(syntax_error, exception);
// The query parses but its shape is refused (statement kind, statement count).
BASE_EXCEPTION_CLASS(parser_error, exception);
// A column the query names does not exist; the name is bare or "alias.name".
class tensor_does_not_exist : public exception {
public:
    explicit tensor_does_not_exist(std::string_view name)
        : exception("Tensor \"" + std::string(name) + "\" does not exist in the dataset. If \"" + std::string(name) +
                    "\" is referring to a string value, not a tensor, please wrap it in single quotes.")
    {
    }
};
// A called function is neither built in, nor registered, nor offered by a
// source column.
BASE_EXCEPTION_TEXT(external_function_not_found, exception, "Function '{}' is not found in external function sources.",
                    std::string_view);

} // namespace sqx
