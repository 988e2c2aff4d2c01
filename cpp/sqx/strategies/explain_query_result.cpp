/*
 * Writes the clause lines of a plan, reads finished plan text back into a tree and prints that
 * tree as JSON. For one statement, build_explain_result sends the text through read_plan_tree and
 * append_json and parses the outcome; assemble_explain_result then merges the pairs of several
 * statements. The tree is recovered from the leading bytes of each line alone, so the indentation,
 * the branch marks and is_mark_byte have to change together.
 */
#include "sqx/strategies/explain_query_result.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include <rapidjson/document.h>

#include "query_core/expr_text.hpp"
#include "query_core/order_functor.hpp"
#include "sqx/strategies/statement_parts.hpp"
#include "sqx/strategies/strategy_selection.hpp"

namespace sqx {

namespace {

// Chosen by the index of the variant's active alternative. Indexes other than 1 and 2 fall to the
// default, so a new alternative needs its own case here or it is shown as split_by_lengths.
const char* ungroup_text(const query_core::ungroup_spec& u)
{
    switch (u.index()) {
    case 1: return "split_by_axis";
    case 2: return "split_by_number";
    default: return "split_by_lengths";
    }
}

// The clause texts of a statement, in the order the plan shows them.
std::vector<std::string> clause_lines(const query_core::statement& s)
{
    std::vector<std::string> lines;
    if (impl::has_where(s)) {
        lines.push_back("Filter: (" + query_core::expr_to_text(s.filter.expression()) + ")");
    }
    // A list of order terms takes precedence over the single `order` expression, which is printed
    // only when the list is empty. Two terms give, for example, "Sort by: a DESC, b".
    if (impl::has_order_by(s) && !s.order_terms.empty()) {
        std::string line = "Sort by: ";
        for (const auto& term : s.order_terms) {
            // The first term is recognised by its address, so the loop variable has to stay a
            // reference; a copy would never match and the line would begin with a comma.
            line += (&term == &s.order_terms.front() ? "" : ", ") + query_core::expr_to_text(term.expression) +
                    (term.descending ? " DESC" : "");
        }
        lines.push_back(std::move(line));
    } else if (impl::has_order_by(s)) {
        lines.push_back("Sort by: " + query_core::expr_to_text(query_core::order_expression(s.order)) +
                        (s.order_descending ? " DESC" : ""));
    }
    if (impl::has_sample_by(s)) {
        lines.push_back("Sample: " + query_core::expr_to_text(s.sample_weight.expression()));
    }
    if (impl::has_group_by(s)) {
        std::string line = "Group by: ";
        for (const auto& g : s.group_by) {
            // Each key is followed by a blank, including the last, so two keys give "Group by: a b
            // " with a trailing blank that also reaches the JSON.
            line += query_core::expr_to_text(query_core::order_expression(g)) + " ";
        }
        lines.push_back(std::move(line));
    }
    if (impl::has_ungroup_by(s)) {
        lines.push_back(std::string("Ungroup by: ") + ungroup_text(s.ungroup));
    }
    if (impl::has_row_window(s)) {
        lines.push_back("Limit (rows=" + std::to_string(s.limit) + ")");
    }
    return lines;
}

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // Plain char may be signed. Without the cast a UTF-8 byte such as 0xE2 could be negative,
        // pass the test for control characters and index outside `hex`.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

void append_json(std::string& out, const impl::plan_node& node, std::int32_t indent_level)
{
    const std::string indent(static_cast<std::size_t>(2 * std::max(indent_level, 0)), ' ');
    out += indent;
    out += "{\n";
    out += indent;
    out += "  \"Plan\": ";
    append_json_string(out, node.text);
    if (node.children.empty()) {
        out += '\n';
    } else {
        out += ",\n";
        out += indent;
        out += "  \"children\": [\n";
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            // A child sits two levels deeper because the "children" key takes the level between:
            // with the parent's brace at column 0, the key is at column 2 and the child's brace at
            // column 4. The child ends without a line break so that the comma can follow its
            // brace.
            append_json(out, node.children[i], indent_level + 2);
            if (i + 1 < node.children.size()) {
                out += ',';
            }
            out += '\n';
        }
        out += indent;
        out += "  ]\n";
    }
    out += indent;
    out += '}';
}

// Accepts the blank and every byte that occurs in branch_mark and last_branch_mark. A mark is 10
// bytes, so a clause line at level 0 has depth 10 / 4 = 2 and one at level 1 has depth 14 / 4 = 3,
// while stage lines have depths 0 and 1.
bool is_mark_byte(char c) noexcept
{
    switch (static_cast<unsigned char>(c)) {
    case 0x20:
    case 0x80:
    case 0x94:
    case 0x9C:
    case 0xE2: return true;
    default: return false;
    }
}

// The nesting depth of a value: 0 for a scalar, one more than its deepest
// member for an array or object. Stops counting past `limit`.
std::int32_t nesting_depth(const rapidjson::Value& v, std::int32_t limit)
{
    // Bounds the recursion on deep input. With a limit of 32 the count stops at 33, which is still
    // enough for the caller to see that the limit was exceeded.
    if (limit < 0) {
        return 0;
    }
    std::int32_t deepest = 0;
    if (v.IsArray()) {
        for (const auto& e : v.GetArray()) {
            deepest = std::max(deepest, nesting_depth(e, limit - 1));
        }
        return deepest + 1;
    }
    if (v.IsObject()) {
        for (const auto& m : v.GetObject()) {
            deepest = std::max(deepest, nesting_depth(m.value, limit - 1));
        }
        return deepest + 1;
    }
    return 0;
}

// Each nested plan node costs two levels, its object and the array holding it, so a chain of n
// nodes has depth 2n - 1: 16 nodes give 31 and fit, 17 give 33 and do not.
constexpr std::int32_t max_plan_json_depth = 32;

} // namespace

void explain_query_result::print_tree(const query_core::statement& s, std::string_view prefix, std::ostream& out)
{
    // All lines are collected first because the closing mark depends on knowing which one is last.
    // A statement without clauses writes nothing.
    const auto lines = clause_lines(s);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        out << prefix << (k + 1 == lines.size() ? impl::last_branch_mark : impl::branch_mark) << lines[k] << '\n';
    }
}

std::string explain_query_result::to_json(const impl::plan_node& node, std::int32_t indent_level)
{
    std::string out;
    append_json(out, node, indent_level);
    return out;
}

namespace impl {

plan_node read_plan_tree(std::string_view text)
{
    // Depth -1 is below the depth of any line, so the loop that pops `open` always stops at the
    // root and never empties the vector.
    plan_node root{"__root__", -1, {}};
    // The path from the root to the last node appended. Children are
    // appended only to the node on top, after every node above it has been
    // removed, so no pointer below the top is invalidated by a reallocation.
    std::vector<plan_node*> open{&root};
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        // A final line break leaves `text` empty and ends the loop, so it adds no empty node.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t marks = 0;
        while (marks < line.size() && is_mark_byte(line[marks])) {
            ++marks;
        }
        // A line of marks alone (or an empty line) stands at the top.
        const auto depth = marks == line.size() ? 0 : static_cast<std::int32_t>(marks / 4);
        // Removes siblings and deeper lines until the nearest shallower line is on top. With
        // depths 0, 2, 1, 3, the line of depth 1 pops the clause of depth 2 and becomes a child of
        // the first stage, and the clause of depth 3 goes under it.
        while (open.back()->depth >= depth) {
            open.pop_back();
        }
        auto& children = open.back()->children;
        children.push_back(plan_node{std::string(line.substr(marks)), depth, {}});
        open.push_back(&children.back());
    }
    return root;
}

std::pair<std::string, icm::const_json> build_explain_result(std::string text)
{
    // The nodes hold copies of their line text, so `text` can be moved into the result at the end.
    const auto root = read_plan_tree(text);
    std::string json_text;
    if (root.children.size() == 1) {
        json_text = explain_query_result::to_json(root.children.front(), 0);
    } else {
        std::vector<icm::const_json> values;
        values.reserve(root.children.size());
        for (const auto& child : root.children) {
            values.push_back(icm::const_json::parse(explain_query_result::to_json(child, 0)));
        }
        json_text = icm::const_json::make_array(values).dump();
    }
    auto json = icm::const_json::parse(json_text);
    return {std::move(text), std::move(json)};
}

explain_query_result assemble_explain_result(std::vector<std::pair<std::string, icm::const_json>> plans)
{
    explain_query_result result;
    if (plans.size() == 1) {
        result.text = std::move(plans.front().first);
        result.json = std::move(plans.front().second);
        return result;
    }
    std::vector<icm::const_json> values;
    values.reserve(plans.size());
    for (auto& plan : plans) {
        // The JSON array keeps one entry per plan in the same order as the joined texts, since a
        // plan that is too deep leaves a null in its place instead of being dropped.
        result.text += plan.first;
        // A plan nesting deeper than the reader accepts is shown as null
        // rather than failing the whole explain.
        if (nesting_depth(plan.second.value(), max_plan_json_depth) > max_plan_json_depth) {
            values.emplace_back(icm::const_json::parse("null"));
        } else {
            values.push_back(std::move(plan.second));
        }
    }
    result.json = icm::const_json::parse(icm::const_json::make_array(values).dump());
    return result;
}

} // namespace impl
} // namespace sqx
