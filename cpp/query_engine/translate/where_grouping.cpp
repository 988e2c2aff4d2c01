/*
 * Puts parentheses around the top-level terms of the first WHERE condition in a query, so that `a
 * = 1 OR b = 2` becomes `(a = 1) OR (b = 2)`. group_where_terms finds the keyword, condition_end
 * decides where the condition stops, split_terms cuts it at its connectors, and is_grouped spares
 * terms that already have their own parentheses. The text before the condition is copied as it is,
 * and the clauses after it follow the last term. A text without WHERE comes back unchanged.
 */
#include <array>
#include <vector>

#include "query_engine/translate/operand_scan.hpp"
#include "query_engine/translate/patterns.hpp"
#include "query_engine/translate/pg_translate.hpp"
#include "query_engine/translate/regex_loop.hpp"
#include "query_engine/translate/scan_helpers.hpp"
#include "query_engine/translate/text_primitives.hpp"

namespace query_engine {
namespace {

// WINDOW, QUALIFY and FETCH end it too: a term that swallowed one of those
// clauses would no longer parse.
constexpr std::array<std::string_view, 11> condition_enders = {
    "GROUP", "ORDER", "LIMIT", "OFFSET", "HAVING", "UNION", "INTERSECT", "EXCEPT", "WINDOW", "QUALIFY", "FETCH"};

// Whether a clause that ends the condition begins at `at`: one of the words
// as a whole word, GROUP and ORDER followed by BY.
bool ends_condition(const std::string& text, std::size_t at)
{
    // keyword_at does not look at the byte before, so this test keeps the tail of a longer word,
    // as in `my_limit`, from ending the condition.
    if (at > 0 && is_word_byte(text[at - 1])) {
        return false;
    }
    for (const auto word : condition_enders) {
        if (!keyword_at(text, at, word)) {
            continue;
        }
        if (word != "GROUP" && word != "ORDER") {
            return true;
        }
        // Any run of whitespace may stand before BY. GROUP or ORDER without BY does not end the
        // condition.
        std::size_t by = at + word.size();
        while (by < text.size() && is_space(text[by])) {
            ++by;
        }
        return keyword_at(text, by, "BY");
    }
    return false;
}

// The end of the condition that starts at `start`.
std::size_t condition_end(const std::string& text, std::size_t start)
{
    // `depth` counts the parentheses opened since `start`; `space_start` is where the latest
    // whitespace run began.
    std::size_t depth = 0;
    std::size_t space_start = start;
    for (std::size_t i = start; i < text.size();) {
        const char c = text[i];
        if (is_space(c)) {
            if (i == start || !is_space(text[i - 1])) {
                space_start = i;
            }
            ++i;
            continue;
        }
        // A clause is cut off before the whitespace in front of it: for `a = 1  LIMIT 5` scanned
        // from 0, LIMIT stands at 7 and 5 is returned.
        const std::size_t before = (i > start && is_space(text[i - 1])) ? space_start : i;
        if (c == '\'') {
            // Jumping over the literal keeps parentheses, semicolons and keywords inside it from
            // counting.
            i = quoted_literal_end(text, i);
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // With no group open, this parenthesis closes one opened before the condition, as
            // around a subquery, so the condition ends here.
            if (depth == 0) {
                return i;
            }
            --depth;
        } else if (depth == 0 && c == ';') {
            return i;
        } else if (depth == 0 && is_letter(c) && ends_condition(text, i)) {
            return before;
        }
        ++i;
    }
    return text.size();
}

// A half-open range of offsets into the condition. It leaves out the connector words but still
// holds the whitespace around the term.
struct term {
    std::size_t start;
    std::size_t end;
    std::string_view connector; // the connector that follows the term, or empty
};

// The terms of the condition, split at the AND and OR that stand outside
// quotes, parentheses and CASE ... END, between whitespace (or the start or
// end); the AND of a BETWEEN does not split.
std::vector<term> split_terms(const std::string& condition)
{
    std::vector<term> terms;
    std::size_t depth = 0;
    std::size_t case_depth = 0;
    // Set from a BETWEEN until its own AND has passed.
    bool in_between = false;
    std::size_t term_start = 0;
    const auto word_starts_here = [&](std::size_t i) { return i == 0 || is_space(condition[i - 1]); };
    const auto word_ends_before_space = [&](std::size_t end) {
        return end == condition.size() || is_space(condition[end]);
    };
    for (std::size_t i = 0; i < condition.size();) {
        const char c = condition[i];
        if (c == '\'') {
            i = quoted_literal_end(condition, i);
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // An unmatched closing parenthesis leaves the depth at zero; the unsigned counter
            // would otherwise wrap and hide the connectors that follow.
            depth -= depth > 0 ? 1 : 0;
        } else if (depth == 0 && is_letter(c) && (i == 0 || !is_word_byte(condition[i - 1]))) {
            // Connectors inside CASE belong to that expression and do not split. Each nested CASE
            // needs its own END before splitting resumes.
            if (keyword_at(condition, i, "CASE")) {
                ++case_depth;
            } else if (keyword_at(condition, i, "END") && case_depth > 0) {
                --case_depth;
            } else if (case_depth == 0 && word_starts_here(i)) {
                if (keyword_at(condition, i, "BETWEEN") && word_ends_before_space(i + 7)) {
                    in_between = true;
                } else if (keyword_at(condition, i, "AND") && word_ends_before_space(i + 3)) {
                    // In `x BETWEEN 1 AND 5 AND y = 2` the AND at 12 only clears the flag, and the
                    // one at 18 ends the first term.
                    if (in_between) {
                        in_between = false;
                    } else {
                        terms.push_back({term_start, i, " AND "});
                        term_start = i + 3;
                        i += 3;
                        continue;
                    }
                } else if (keyword_at(condition, i, "OR") && word_ends_before_space(i + 2)) {
                    terms.push_back({term_start, i, " OR "});
                    // The OR ends the term, so a BETWEEN still waiting for its AND must not claim
                    // one from the next term.
                    in_between = false;
                    term_start = i + 2;
                    i += 2;
                    continue;
                }
            }
        }
        ++i;
    }
    // The rest is added even when it is empty; group_where_terms passes over empty terms.
    terms.push_back({term_start, condition.size(), {}});
    return terms;
}

// Strips fewer bytes than trim does: vertical tab and form feed stay. group_where_terms cuts the
// end of the condition by the same four bytes.
std::string trim_lines(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

// Whether the term is one parenthesised group: it opens with `(` and that
// parenthesis closes at its last byte. A call such as f(x) is not one.
bool is_grouped(const std::string& term)
{
    // front() and back() need a nonempty term, which group_where_terms checks before calling.
    // Matching ends are not enough: in `(a) + (b)` the first parenthesis closes at 2, not at 8.
    if (term.front() != '(' || term.back() != ')') {
        return false;
    }
    const quote_parity parity(term);
    const bracket_index parens(term, parity, '(', ')');
    return parens.partner(0) == term.size() - 1;
}

} // namespace

std::string group_where_terms(const std::string& text)
{
    std::size_t head_end = std::string::npos;
    for_each_match_outside_literals(text, patterns().where_keyword, [&](const re2::StringPiece* groups, int) {
        head_end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
        // An offset past the end leaves nothing more to match, so head_end keeps the first WHERE.
        return text.size() + 1;
    });
    if (head_end == std::string::npos) {
        return text;
    }
    const std::size_t end = condition_end(text, head_end);
    std::string condition = text.substr(head_end, end - head_end);
    while (!condition.empty() && (condition.back() == ' ' || condition.back() == '\t' || condition.back() == '\n' ||
                                  condition.back() == '\r')) {
        condition.pop_back();
    }
    const std::string_view tail = std::string_view(text).substr(end);

    std::string out;
    out.reserve(text.size() + 64);
    out.append(text, 0, head_end);
    // A connector is written only once another nonempty term follows, so the trailing one of `a
    // AND` is dropped and the result is `(a)`.
    std::string_view pending_connector;
    bool wrote_term = false;
    for (const auto& t : split_terms(condition)) {
        const std::string piece = trim_lines(std::string_view(condition).substr(t.start, t.end - t.start));
        if (!piece.empty()) {
            if (wrote_term) {
                out += pending_connector;
            }
            if (is_grouped(piece)) {
                out += piece;
            } else {
                out += '(';
                out += piece;
                out += ')';
            }
            wrote_term = true;
            pending_connector = t.connector;
        }
    }
    // A closing parenthesis or semicolon joins the last term directly. Before any other clause the
    // whitespace shrinks to one space, which also keeps the clause apart from the term.
    if (!tail.empty() && tail.front() != ')' && tail.front() != ';') {
        std::size_t skip = 0;
        while (skip < tail.size() && is_space(tail[skip])) {
            ++skip;
        }
        out += ' ';
        out += tail.substr(skip);
    } else {
        out += tail;
    }
    return out;
}

} // namespace query_engine
