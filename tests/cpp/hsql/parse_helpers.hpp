/*
 * Drives the parser and turns its results into strings for comparison. `parse` runs the library
 * call inside `stderr_of` and returns an outcome that holds both the result and the captured text;
 * `first_item` builds on it and passes the tree to `render`, which recurses through child nodes
 * and lists. Capturing swaps the standard error descriptor of the whole process, so two parses
 * must not run at the same time on different threads.
 */
#pragma once

// Running the parser in tests: the result, what the scanner wrote to
// standard error, and a compact rendering of expression trees that tables
// of cases can compare against.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hsql/expr.hpp"
#include "hsql/select_statement.hpp"
#include "hsql/sql_parser.hpp"

namespace hsql_test {

// Everything `run` writes to standard error, read on a thread of its own so
// that a writer never waits for room in the pipe.
template <typename F>
std::string stderr_of(F&& run)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::string text;
    // The descriptor is copied, but `text` is shared by reference, so it may be read only after
    // the join below.
    std::thread reader([&text, fd = fds[0]] {
        char buffer[4096];
        // Zero means that the last write end is closed and a negative value means an error; both
        // end the loop.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    });
    // Anything still buffered from before belongs to the real standard error, so it goes out
    // before the switch.
    std::fflush(stderr);
    // Kept to restore the descriptor afterwards. Once the pipe's write end has replaced standard
    // error, the original write descriptor is closed, leaving a single one whose closing ends the
    // reader.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // `run` has to return normally, as the restore and the join come after it.
    run();
    // Pushes buffered output into the pipe while standard error still points there.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO); // closes the last write end: the reader sees the end
    ::close(saved);
    // Must follow the restore: with a write end still open, the reader would wait for more and the
    // join would not return.
    reader.join();
    ::close(fds[0]);
    return text;
}

struct parse_outcome {
    std::unique_ptr<hsql::SQLParserResult> result = std::make_unique<hsql::SQLParserResult>();
    std::string diagnostics; // what the scanner wrote to standard error

    bool valid() const { return result->is_valid; }
    // Building a std::string from a null pointer is undefined, so a missing message becomes an
    // empty string.
    std::string message() const { return result->error_message != nullptr ? result->error_message : ""; }
    // Throws instead of returning a wrong type, which GoogleTest reports as a failure. The
    // reference is reached through `result`, so keep the outcome while using it.
    const hsql::SelectStatement& select(std::size_t i = 0) const
    {
        // The range check comes first, so the index is valid when the kind is read. The kind check
        // is what justifies the downcast below.
        if (i >= result->statements.size() || result->statements[i]->kind != hsql::StatementKind::select) {
            throw std::runtime_error("no SELECT statement " + std::to_string(i));
        }
        return static_cast<const hsql::SelectStatement&>(*result->statements[i]);
    }
};

inline parse_outcome parse(std::string_view text)
{
    parse_outcome outcome;
    outcome.diagnostics = stderr_of([&] { hsql::SQLParser::parse(text, *outcome.result); });
    return outcome;
}

inline const char* operator_name(hsql::OperatorKind op)
{
    // Indexed by the enumerator's value without a range check, so the order must match
    // `OperatorKind` and a new operator needs its name at the same place.
    static const char* const names[] = {
        "list",  "between", "case", "when", "+",  "-",   "*",   "/",       "%",
        "^",     "=",       "!=",   "<",    "<=", ">",   ">=",  "like",    "not-like",
        "ilike", "and",     "or",   "in",   "||", "not", "neg", "is-null", "exists",
    };
    return names[static_cast<int>(op)];
}

inline const char* field_name(hsql::DatetimeField field)
{
    // Same rule as for the operators: the position is the enumerator's value in `DatetimeField`.
    static const char* const names[] = {"none", "second", "minute", "hour", "day", "month", "year"};
    return names[static_cast<int>(field)];
}

// Declared ahead because `render_list` and `render` call each other.
std::string render(const hsql::Expr* node);

inline std::string render_list(const std::vector<hsql::Expr*>* list)
{
    std::string text;
    // A null list gives the same text as an empty one, so a rendering does not tell them apart.
    if (list == nullptr) {
        return text;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        text += (i > 0 ? ", " : "") + render((*list)[i]);
    }
    return text;
}

// A compact, unambiguous form of an expression tree: operators as
// (op first second [list]), literals as written, absent children as _.
inline std::string render(const hsql::Expr* node)
{
    using hsql::ExprKind;
    if (node == nullptr) {
        return "_";
    }
    const std::string name = node->name != nullptr ? node->name : "";
    const std::string table = node->table != nullptr ? std::string(node->table) + "." : "";
    std::string text;
    switch (node->kind) {
    case ExprKind::float_literal: {
        char buffer[64];
        // %g keeps six significant digits, so 3.14159265 prints as 3.14159f; comparing exact
        // values needs `float_value` itself.
        std::snprintf(buffer, sizeof buffer, "%gf", node->float_value);
        text = buffer;
        break;
    }
    case ExprKind::string_literal: text = "'" + name + "'"; break;
    case ExprKind::int_literal:
        // Booleans share the integer kind and are told apart by `is_bool`.
        text = node->is_bool ? (node->int_value != 0 ? "TRUE" : "FALSE") : std::to_string(node->int_value);
        break;
    case ExprKind::null_literal: text = "NULL"; break;
    case ExprKind::date_literal: text = "DATE '" + name + "'"; break;
    case ExprKind::interval_literal:
        text = "INTERVAL " + std::to_string(node->int_value) + " " + field_name(node->datetime_field);
        break;
    case ExprKind::star: text = table + "*"; break;
    case ExprKind::parameter: text = "?" + std::to_string(node->int_value); break;
    case ExprKind::column_ref: text = table + name; break;
    case ExprKind::function_call:
        if (node->pairs != nullptr) {
            std::vector<std::string> pairs;
            for (const auto& [key, value] : *node->pairs) {
                pairs.push_back(render(key) + ": " + render(value));
            }
            // Sorting makes the text independent of the order in which the pairs are stored;
            // repeated keys remain and follow each other by value.
            std::sort(pairs.begin(), pairs.end());
            text = name + "{";
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                text += (i > 0 ? ", " : "") + pairs[i];
            }
            text += "}";
        } else {
            text = name + "(" + (node->distinct ? "DISTINCT " : "") + render_list(node->list) + ")";
        }
        break;
    case ExprKind::operator_:
        text = std::string("(") + operator_name(node->op);
        // With a second child present, a null first one must still print as _ or the second would
        // seem to be the first: a CASE with no operand gives (case _ 2 [...]). With neither, as
        // for EXISTS, nothing is printed.
        if (node->first != nullptr || node->second != nullptr) {
            text += " " + render(node->first);
        }
        if (node->second != nullptr) {
            text += " " + render(node->second);
        }
        if (node->list != nullptr) {
            text += " [" + render_list(node->list) + "]";
        }
        if (node->subquery != nullptr) {
            text += " (SELECT)";
        }
        text += ")";
        break;
    case ExprKind::subquery: text = "(SELECT)"; break;
    case ExprKind::hint: text = "HINT " + name + "(" + render_list(node->list) + ")"; break;
    case ExprKind::array: text = "ARRAY[" + render_list(node->list) + "]"; break;
    case ExprKind::fancy_index: text = render(node->first) + "[" + render_list(node->list) + "]"; break;
    // The inner parentheses separate this kind from `fancy_index`, which prints its list bare.
    case ExprKind::dynamic_index: text = render(node->first) + "[(" + render(node->second) + ")]"; break;
    case ExprKind::string_index: text = render(node->first) + "['" + name + "']"; break;
    case ExprKind::extract:
        text = std::string("EXTRACT(") + field_name(node->datetime_field) + " " + render(node->first) + ")";
        break;
    case ExprKind::cast:
        text =
            "CAST(" + render(node->first) + " " + std::to_string(static_cast<int>(node->column_type.data_type)) + ")";
        break;
    case ExprKind::slice:
        // Reads entries 0 to 2 unchecked, so a slice node must have a list of at least three; an
        // omitted part is a null entry and prints as _.
        text =
            "slice(" + render((*node->list)[0]) + ":" + render((*node->list)[1]) + ":" + render((*node->list)[2]) + ")";
        break;
    }
    // Applies to whatever kind was rendered, so aliases on nested items show too, as in ARRAY[1 AS
    // x].
    if (node->alias != nullptr) {
        text += " AS " + std::string(node->alias);
    }
    return text;
}

// The rendering of the first select item of `text`'s first statement, or
// "error: {message}" when the text does not parse.
inline std::string first_item(std::string_view text)
{
    const auto outcome = parse(text);
    if (!outcome.valid()) {
        return "error: " + outcome.message();
    }
    // The string is complete before `outcome` is destroyed, so the caller holds no pointer into
    // the tree. A first statement other than SELECT makes `select()` throw.
    return render(outcome.select().select_list->front());
}

} // namespace hsql_test
