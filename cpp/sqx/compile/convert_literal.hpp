#pragma once

// Literals of a query expression as values of the column they are compared
// with (IN items, BETWEEN bounds) and as JSON values (JSON columns).

#include <cstdint>
#include <string>

#include "icm/json_wrapper/const_json.hpp"
#include "query_core/expr.hpp"
#include "query_core/literal_number.hpp"
#include "sqx/compile/parsing_context.hpp"

namespace sqx::impl::parsing_helpers {

// The number a literal compared with column `column` stands for: a float or
// integer literal, a class name of a class-label column (its position among
// the column's class names), or a negation of one. `unsigned_target` refuses
// minus signs ("Can't apply unary minus on unsigned number."). Other unary
// operators throw "Can't get value of the expression", a string for a column
// of another htype "Can't convert string '{s}' to numeric value.", an
// unknown class name "'{s}' is not valid value for tensor \"{column}\"",
// every other expression "Only literal values can be compared with tensor
// \"{column}\".". All are sqx::parser_error.
literal_number literal_of(const query_core::expr& e, std::int32_t column, const parsing_context& ctx,
                          bool unsigned_target);

// The text of a string literal compared with a text column; anything else
// throws sqx::parser_error "Can't compare text tensor \"{column}\" with non
// string value.".
std::string text_literal(const query_core::expr& e, std::int32_t column, const parsing_context& ctx);

// A float, integer or string literal as a JSON value; a column reference
// throws query_core::expr_error "Tensor should be on the left side of the
// expression", a negation "Can't apply minus on string.", another unary
// operator "Can't get value of the expression", anything else
// "Only literal values can be compared with JSON values.".
icm::const_json json_literal(const query_core::expr& e);

// The position of a class name among a class-label column's classes, or
// sqx::parser_error "'{s}' is not valid value for tensor \"{column}\"".
std::int32_t class_index(const std::string& text, std::int32_t column, const parsing_context& ctx);

} // namespace sqx::impl::parsing_helpers
