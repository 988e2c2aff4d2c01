#pragma once

// The executor's own description of a FROM clause, converted from the parsed
// table reference. Sub-query nodes point into the parse tree, which the
// executor keeps alive for longer than any tree built from it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hsql {
struct SelectStatement;
struct TableRef;
} // namespace hsql

namespace sqx {

struct from_source;

// Two FROM items paired by the equality of the ON condition. The qualifiers
// and columns are those of the `=` operands, which need not be in the order
// of the joined items.
struct join_record {
    std::unique_ptr<from_source> left;
    std::unique_ptr<from_source> right;
    std::string left_qualifier;
    std::string right_qualifier;
    std::string left_column;
    std::string right_column;
    // 0 inner, 1 full, 2 left, 3 right, 4 cross.
    std::uint8_t kind = 0;
};

// The comma-separated items of a FROM list, in written order.
struct from_list {
    std::vector<from_source> items;
};

struct from_source {
    // In alternative order: no FROM, a sub-query, a source name, a join, a
    // list.
    using form = std::variant<std::monostate, const hsql::SelectStatement*, std::string, join_record, from_list>;

    form source;
    std::optional<std::string> alias;
};

namespace impl {

// The FROM item of a table reference; a null reference, or a flag other than
// exactly 1, gives the form without FROM. A NATURAL join and an ON condition
// other than an equality of two columns are refused with sqx::parser_error; a
// reference of an unknown kind is logged and read as no FROM.
from_source make_from_source(const hsql::TableRef* reference, std::uint8_t from_enabled);

} // namespace impl
} // namespace sqx
