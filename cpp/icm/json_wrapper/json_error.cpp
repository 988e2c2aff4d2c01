/*
 * Builds the exception that JSON accessors throw, with its text composed once from the error code.
 * Each throwing function picks a fixed code and constructs a `json_error`, whose constructor joins
 * the code's name to the library's description.
 */
#include "icm/json_wrapper/json_error.hpp"

#include <string_view>

namespace icm {

namespace {

// The code's name as the library spells it in its enumeration.
std::string_view code_name(simdjson::error_code code)
{
    // These names become part of the text that `what()` returns, so changing a literal changes the
    // message seen by users.
    switch (code) {
    case simdjson::SUCCESS: return "SUCCESS";
    case simdjson::CAPACITY: return "CAPACITY";
    case simdjson::MEMALLOC: return "MEMALLOC";
    case simdjson::TAPE_ERROR: return "TAPE_ERROR";
    case simdjson::DEPTH_ERROR: return "DEPTH_ERROR";
    case simdjson::STRING_ERROR: return "STRING_ERROR";
    case simdjson::T_ATOM_ERROR: return "T_ATOM_ERROR";
    case simdjson::F_ATOM_ERROR: return "F_ATOM_ERROR";
    case simdjson::N_ATOM_ERROR: return "N_ATOM_ERROR";
    case simdjson::NUMBER_ERROR: return "NUMBER_ERROR";
    case simdjson::UTF8_ERROR: return "UTF8_ERROR";
    case simdjson::UNINITIALIZED: return "UNINITIALIZED";
    case simdjson::EMPTY: return "EMPTY";
    case simdjson::UNESCAPED_CHARS: return "UNESCAPED_CHARS";
    case simdjson::UNCLOSED_STRING: return "UNCLOSED_STRING";
    case simdjson::UNSUPPORTED_ARCHITECTURE: return "UNSUPPORTED_ARCHITECTURE";
    case simdjson::INCORRECT_TYPE: return "INCORRECT_TYPE";
    case simdjson::NUMBER_OUT_OF_RANGE: return "NUMBER_OUT_OF_RANGE";
    case simdjson::INDEX_OUT_OF_BOUNDS: return "INDEX_OUT_OF_BOUNDS";
    case simdjson::NO_SUCH_FIELD: return "NO_SUCH_FIELD";
    case simdjson::IO_ERROR: return "IO_ERROR";
    case simdjson::INVALID_JSON_POINTER: return "INVALID_JSON_POINTER";
    case simdjson::INVALID_URI_FRAGMENT: return "INVALID_URI_FRAGMENT";
    case simdjson::UNEXPECTED_ERROR: return "UNEXPECTED_ERROR";
    case simdjson::PARSER_IN_USE: return "PARSER_IN_USE";
    case simdjson::OUT_OF_ORDER_ITERATION: return "OUT_OF_ORDER_ITERATION";
    case simdjson::INSUFFICIENT_PADDING: return "INSUFFICIENT_PADDING";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "INCOMPLETE_ARRAY_OR_OBJECT";
    case simdjson::SCALAR_DOCUMENT_AS_VALUE: return "SCALAR_DOCUMENT_AS_VALUE";
    case simdjson::OUT_OF_BOUNDS: return "OUT_OF_BOUNDS";
    case simdjson::TRAILING_CONTENT: return "TRAILING_CONTENT";
    // A code without a case still gets a usable message: this name, then the library's own
    // description.
    default: return "UNKNOWN_ERROR";
    }
}

// For a missing field the text starts with "NO_SUCH_FIELD: ".
std::string error_text(simdjson::error_code code)
{
    std::string text(code_name(code));
    text += ": ";
    text += simdjson::error_message(code);
    return text;
}

} // namespace

// The base class keeps the code for handlers that inspect it. The text is stored in the object
// because `what()` hands out a pointer into it, valid only while the exception lives.
json_error::json_error(simdjson::error_code code) : simdjson::simdjson_error(code), message_(error_text(code)) {}

namespace impl {

// Like its siblings below, declared `[[noreturn]]`, so it must leave by the throw on every path;
// returning would be undefined behaviour.
void throw_incorrect_type()
{
    throw json_error(simdjson::INCORRECT_TYPE);
}

void throw_number_out_of_range()
{
    throw json_error(simdjson::NUMBER_OUT_OF_RANGE);
}

void throw_no_such_field()
{
    throw json_error(simdjson::NO_SUCH_FIELD);
}

void throw_index_out_of_bounds()
{
    throw json_error(simdjson::INDEX_OUT_OF_BOUNDS);
}

} // namespace impl

} // namespace icm
