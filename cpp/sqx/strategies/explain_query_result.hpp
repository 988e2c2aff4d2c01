#pragma once

// What EXPLAIN returns: the plan as indented text and the same plan as JSON,
// and the steps between the two forms. The text is written by the plan
// printer (explain_plan.hpp); here it is read back into a tree by its
// indentation and branch marks, and the tree written as JSON.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "icm/json_wrapper/const_json.hpp"
#include "icm/vector.hpp"
#include "query_core/statement.hpp"

namespace sqx {

namespace impl {

// One line of a plan text; the lines deeper than it that follow it are its
// children. A node owns its subtree.
struct plan_node {
    std::string text;
    std::int32_t depth = 0;
    icm::vector<plan_node> children;
};

} // namespace impl

// The plan of every explained statement. A plain value.
struct explain_query_result {
    // The plan text, byte for byte as the printer wrote it.
    std::string text;
    // The plan as JSON: an object {"Plan", "children"} for one top-level
    // stage, an array of them otherwise.
    icm::const_json json;

    // Appends the clause lines of `s` (WHERE, ORDER BY, SAMPLE BY, GROUP BY,
    // UNGROUP BY, LIMIT, those present), each after `prefix` and a branch
    // mark; the last line gets the closing mark.
    static void print_tree(const query_core::statement& s, std::string_view prefix, std::ostream& out);

    // The JSON text of `node` and its subtree, indented by two blanks per
    // level from 2 * `indent_level` blanks; no line break after the last "}".
    static std::string to_json(const impl::plan_node& node, std::int32_t indent_level);
};

namespace impl {

// The branch marks of clause lines: 10 bytes of UTF-8 each.
inline constexpr std::string_view branch_mark = "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";
inline constexpr std::string_view last_branch_mark = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";

// The tree of a plan text: a root of depth -1 holding the top-level lines.
// The depth of a line is its count of leading blank and branch-mark bytes
// divided by 4.
plan_node read_plan_tree(std::string_view text);

// The plan text paired with its JSON form: the one top-level node as an
// object, or an array of every top-level node (empty for an empty text).
std::pair<std::string, icm::const_json> build_explain_result(std::string text);

// The result of explaining several statements: one plan as it is; no plan or
// several plans as their texts joined and a JSON array of their JSON values,
// a value nesting deeper than 32 levels becoming null.
explain_query_result assemble_explain_result(std::vector<std::pair<std::string, icm::const_json>> plans);

} // namespace impl
} // namespace sqx
