#pragma once

#include "base/exception.hpp"

namespace sqx {

// Errors of the query language.
BASE_EXCEPTION_CLASS(exception, base::exception);
// The query text does not parse: "Pos {column} - {parser message}".
BASE_EXCEPTION_CLASS(syntax_error, exception);
// The query parses but its shape is refused (statement kind, statement count).
BASE_EXCEPTION_CLASS(parser_error, exception);

} // namespace sqx
