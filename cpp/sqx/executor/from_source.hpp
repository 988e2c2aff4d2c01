#pragma once

// The FROM item of one statement as the executor resolves it: none, a
// sub-query, a source name, a join of two items or a comma list of items,
// each with the alias written after it. Built per statement run from the
// parse tree, which outlives it (sub-query pointers point into it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hsql/select_statement.hpp"
#include "hsql/table_ref.hpp"

namespace sqx {

struct from_source;

namespace from_forms {

struct none {};
struct sub_query {
    const hsql::SelectStatement* statement = nullptr;
};
struct name {
    std::string text;
};
// The two sides of the `=` of the ON condition, in written order (which
// need not be the order of the joined items).
struct join {
    std::unique_ptr<from_source> left;
    std::unique_ptr<from_source> right;
    std::string left_table;
    std::string right_table;
    std::string left_column;
    std::string right_column;
    // inner 0, full 1, left 2, right 3, cross 4.
    std::uint8_t kind = 0;
};
struct list {
    std::vector<from_source> items;
};

} // namespace from_forms

struct from_source {
    std::variant<from_forms::none, from_forms::sub_query, from_forms::name, from_forms::join, from_forms::list> source;
    std::optional<std::string> alias;
};

namespace impl {

// The FROM item of a parsed table reference. A null reference, or a flag
// other than 1 (FROM clauses switched off), gives the none form. Refusals
// (sqx::parser_error): "NATURAL JOIN is not supported.", "Unknown join
// type.", "A JOIN must have an ON condition.", "Only equality comparison is
// supported in join ON condition.", "Only equality comparison between
// columns is supported in join ON condition.". A reference kind outside the
// grammar's four logs "the given FROM source is not supported." and gives
// the none form with its alias.
from_source make_from_source(const hsql::TableRef* ref, std::uint8_t enabled);

} // namespace impl
} // namespace sqx
