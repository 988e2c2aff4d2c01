#pragma once

// The checks and builders that the grammar's actions call, kept out of the
// generated parser so that they read as ordinary code.

#include <cstdint>
#include <vector>

#include "hsql/expr.hpp"
#include "hsql/other_statements.hpp"

namespace hsql {

struct TableRef;

namespace impl {

// The file type a word names ("csv", "tbl", "binary" or "bin", in any case).
bool file_type_of(const char* word, FileType& type) noexcept;

// Whether a DATE literal's text has the form YYYY-MM-DD (digits not range-checked).
bool is_date_text(const char* text) noexcept;

// An INTERVAL literal's text: "5" (`with_unit` false) or "5 days" (`with_unit`
// true). On success fills the amount (and the unit) and returns nullptr;
// otherwise returns the error message.
const char* read_interval(const char* text, bool with_unit, std::int64_t& amount, DatetimeField& unit) noexcept;

// Logs that EXPAND BY is deprecated, once per clause parsed.
void warn_expand_deprecated() noexcept;

// The condition of JOIN ... USING (column): left.column = right.column, each
// side qualified by its reference's alias, else its table name. Returns
// nullptr when `column` names no column (USING (*)).
Expr* using_condition(const TableRef& left, const TableRef& right, const Expr& column);

// Moves the elements of CREATE TABLE (...) into its column and constraint
// lists, keeping their order, and releases the element list.
void split_table_elements(std::vector<TableElement*>* elements, CreateStatement& statement);

} // namespace impl
} // namespace hsql
