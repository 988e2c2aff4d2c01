/*
 * Turns the containment operator and the regular expression match operators into function calls.
 * Both functions build quote and bracket tables for the input, then hand rewrite_operator_sites a
 * callback that measures the operands around one site. The callback returns the span from the
 * start of the left operand to the end of the right one with its replacement, or nothing to leave
 * the site as written. Since the tables hold offsets into the input, they fit only that exact
 * text.
 */
#include "query_engine/translate/operand_scan.hpp"
#include "query_engine/translate/pg_translate.hpp"
#include "query_engine/translate/scan_helpers.hpp"
#include "query_engine/translate/text_primitives.hpp"

namespace query_engine {

std::string rewrite_containment(const std::string& text)
{
    const quote_parity parity(text);
    const bracket_index parens(text, parity, '(', ')');
    const bracket_index brackets(text, parity, '[', ']');
    return rewrite_operator_sites(text, parity, "@>", [&](const operator_site& site) -> std::optional<site_rewrite> {
        const std::size_t right = site.right;
        // A PostgreSQL array constructor on the right is left to the engine.
        if (iequals_at(text, right, "ARRAY[")) {
            return std::nullopt;
        }
        const std::size_t left_end = site.left_end;
        // Accepts a double-quoted column name on the left, but a plain name run stops at a `:`.
        const std::size_t left = left_operand_start(text, left_end, site.floor, parens, true, false);
        std::size_t right_end = right;
        if (right < text.size()) {
            const char first = text[right];
            if (first == '\'') {
                right_end = quoted_literal_end(text, right);
            } else if (first == '$') {
                right_end = right + 1;
                while (right_end < text.size() && is_digit(text[right_end])) {
                    ++right_end;
                }
            } else if (first == '(') {
                const std::uint32_t close = parens.partner(right);
                // An unclosed group leaves `right_end` at `right`, which the check below treats as
                // a missing operand.
                right_end = close == bracket_index::none ? right : close + 1;
            } else {
                while (right_end < text.size() && (is_word_byte(text[right_end]) || text[right_end] == '.')) {
                    ++right_end;
                }
            }
        }
        // Past this point the right operand has at least one byte, so text[right] can be read.
        if (left == left_end || right_end == right) {
            return std::nullopt;
        }
        std::string operand = text.substr(right, right_end - right);
        if (text[right] == '\'') {
            // An empty result means the literal is not a flat array, for example a JSON object,
            // and it is then passed on as written.
            if (auto list = pg_array_to_list_literal(operand); !list.empty()) {
                operand = std::move(list);
            }
        }
        // A cast such as '{a}'::text[] belongs to the operand, not to the
        // containment's result.
        const std::size_t cast_end = casts_end(text, right_end, parens, brackets);
        // Appends nothing when no cast follows, as both ends are then equal. For `tags @>
        // '{a,b}'::text[]` the result is `morvenic_contains(tags, ['a', 'b']::text[])`.
        operand.append(text, right_end, cast_end - right_end);
        site_rewrite made{left, cast_end, "morvenic_contains("};
        made.text.append(text, left, left_end - left);
        made.text += ", ";
        made.text += operand;
        made.text += ')';
        return made;
    });
}

// The finder widens each `~` to cover a `!` before it and a `*` after it, and the callback reads
// both back from the ends of the site. In `a !~* 'x'` the operator spans 2 to 5, the operands are
// `a` and `'x'`, and the result is `NOT regexp_matches(a, 'x', 'i')`.
std::string rewrite_regex_match(const std::string& text)
{
    const quote_parity parity(text);
    const bracket_index parens(text, parity, '(', ')');
    // `~`, `~*`, `!~` and `!~*`.
    const auto find = [](const std::string& t, std::size_t from, std::size_t floor) {
        const std::size_t tilde = t.find('~', from);
        if (tilde == std::string::npos) {
            return std::pair<std::size_t, std::size_t>{tilde, tilde};
        }
        // The comparison with `floor` keeps the site from starting in text already passed and also
        // prevents a read before the first byte.
        const bool negated = tilde > floor && t[tilde - 1] == '!';
        const bool insensitive = tilde + 1 < t.size() && t[tilde + 1] == '*';
        return std::pair<std::size_t, std::size_t>{negated ? tilde - 1 : tilde, insensitive ? tilde + 2 : tilde + 1};
    };
    return rewrite_operator_sites(text, parity, find, [&](const operator_site& site) -> std::optional<site_rewrite> {
        // A site carries only offsets, so the operator's variant is worked out again from its
        // first and last byte.
        const bool negated = text[site.start] == '!';
        const bool insensitive = text[site.end - 1] == '*';
        const std::size_t left_end = site.left_end;
        // Casts are allowed on the left here, so `name::text ~ 'x'` takes `name::text` as the
        // whole operand.
        const std::size_t left = left_operand_start(text, left_end, site.floor, parens, true, true);
        const std::size_t right = site.right;
        std::size_t right_end = right;
        if (right < text.size() && text[right] == '\'') {
            // A parameter needs a digit after the `$`. A column or an expression as the pattern
            // leaves `right_end` at `right`, and the site is declined.
            right_end = quoted_literal_end(text, right);
        } else if (right + 1 < text.size() && text[right] == '$' && is_digit(text[right + 1])) {
            right_end = right + 1;
            while (right_end < text.size() && is_digit(text[right_end])) {
                ++right_end;
            }
        }
        // Only literal or parameter patterns are rewritten.
        if (left == left_end || right_end == right) {
            return std::nullopt;
        }
        site_rewrite made{left, right_end, {}};
        if (negated) {
            made.text += "NOT ";
        }
        made.text += "regexp_matches(";
        made.text.append(text, left, left_end - left);
        made.text += ", ";
        made.text.append(text, right, right_end - right);
        if (insensitive) {
            made.text += ", 'i'";
        }
        made.text += ')';
        return made;
    });
}

} // namespace query_engine
