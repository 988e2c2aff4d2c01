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
    std::string out;
    out.reserve(text.size() + 32);
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t op = text.find("@>", search);
        if (op == std::string::npos) {
            break;
        }
        search = op + 2;
        const auto copy_through = [&] {
            out.append(text, copied, op + 2 - copied);
            copied = op + 2;
        };
        std::size_t right = op + 2;
        while (right < text.size() && is_space(text[right])) {
            ++right;
        }
        // A PostgreSQL array constructor on the right is left to the engine.
        if (parity.inside(op) || iequals_at(text, right, "ARRAY[")) {
            copy_through();
            continue;
        }
        std::size_t left_end = op;
        while (left_end > copied && is_space(text[left_end - 1])) {
            --left_end;
        }
        const std::size_t left = left_operand_start(text, left_end, copied, parens, true, false);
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
                right_end = close == bracket_index::none ? right : close + 1;
            } else {
                while (right_end < text.size() && (is_word_byte(text[right_end]) || text[right_end] == '.')) {
                    ++right_end;
                }
            }
        }
        if (left == left_end || right_end == right) {
            copy_through();
            continue;
        }
        std::string operand = text.substr(right, right_end - right);
        if (text[right] == '\'') {
            if (auto list = pg_array_to_list_literal(operand); !list.empty()) {
                operand = std::move(list);
            }
        }
        // A cast such as '{a}'::text[] belongs to the operand, not to the
        // containment's result.
        const std::size_t cast_end = casts_end(text, right_end, parens, brackets);
        operand.append(text, right_end, cast_end - right_end);
        out.append(text, copied, left - copied);
        out += "morvenic_contains(";
        out.append(text, left, left_end - left);
        out += ", ";
        out += operand;
        out += ')';
        copied = cast_end;
        search = cast_end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string rewrite_regex_match(const std::string& text)
{
    const quote_parity parity(text);
    const bracket_index parens(text, parity, '(', ')');
    std::string out;
    out.reserve(text.size() + 32);
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t tilde = text.find('~', search);
        if (tilde == std::string::npos) {
            break;
        }
        const bool negated = tilde > copied && text[tilde - 1] == '!';
        const bool insensitive = tilde + 1 < text.size() && text[tilde + 1] == '*';
        const std::size_t op_start = negated ? tilde - 1 : tilde;
        const std::size_t op_end = insensitive ? tilde + 2 : tilde + 1;
        search = op_end;
        const auto copy_through = [&] {
            out.append(text, copied, op_end - copied);
            copied = op_end;
        };
        if (parity.inside(tilde)) {
            copy_through();
            continue;
        }
        std::size_t left_end = op_start;
        while (left_end > copied && is_space(text[left_end - 1])) {
            --left_end;
        }
        const std::size_t left = left_operand_start(text, left_end, copied, parens, true, true);
        std::size_t right = op_end;
        while (right < text.size() && is_space(text[right])) {
            ++right;
        }
        std::size_t right_end = right;
        if (right < text.size() && text[right] == '\'') {
            right_end = quoted_literal_end(text, right);
        } else if (right + 1 < text.size() && text[right] == '$' && is_digit(text[right + 1])) {
            right_end = right + 1;
            while (right_end < text.size() && is_digit(text[right_end])) {
                ++right_end;
            }
        }
        // Only literal or parameter patterns are rewritten.
        if (left == left_end || right_end == right) {
            copy_through();
            continue;
        }
        out.append(text, copied, left - copied);
        if (negated) {
            out += "NOT ";
        }
        out += "regexp_matches(";
        out.append(text, left, left_end - left);
        out += ", ";
        out.append(text, right, right_end - right);
        if (insensitive) {
            out += ", 'i'";
        }
        out += ')';
        copied = right_end;
        search = right_end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace query_engine
