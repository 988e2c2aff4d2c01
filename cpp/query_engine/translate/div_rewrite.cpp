#include "query_engine/translate/patterns.hpp"
#include "query_engine/translate/pg_translate.hpp"
#include "query_engine/translate/regex_loop.hpp"
#include "query_engine/translate/scan_helpers.hpp"
#include "query_engine/translate/text_primitives.hpp"

namespace query_engine {
namespace {

// Whether `operand` can stand beside `//` without parentheses: a name,
// number or parameter, or a group or call that closes at its last byte.
bool is_simple_operand(std::string_view operand)
{
    if (operand.empty()) {
        return false;
    }
    std::size_t i = 0;
    while (i < operand.size() && (is_word_byte(operand[i]) || operand[i] == '.' || operand[i] == '$')) {
        ++i;
    }
    if (i == operand.size()) {
        return true;
    }
    if (operand[i] != '(' || operand.back() != ')') {
        return false;
    }
    const std::string inner(operand.substr(i));
    const quote_parity parity(inner);
    const bracket_index parens(inner, parity, '(', ')');
    return parens.partner(0) == inner.size() - 1;
}

std::string operand_text(const std::string& operand)
{
    return is_simple_operand(operand) ? operand : "(" + operand + ")";
}

} // namespace

std::string rewrite_div(const std::string& text)
{
    const quote_parity parity(text);
    const bracket_index parens(text, parity, '(', ')');
    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    for_each_match_outside_literals(text, patterns().div_call, [&](const re2::StringPiece* groups, int) {
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t open = start + groups[0].size() - 1;
        const std::uint32_t close = parens.partner(open);
        if (close == bracket_index::none) {
            return open + 1;
        }
        const auto arguments = split_top_level(std::string_view(text).substr(open + 1, close - open - 1));
        if (arguments.size() != 2) {
            return open + 1;
        }
        const std::string dividend = trim(arguments[0]);
        const std::string divisor = trim(arguments[1]);
        if (dividend.empty() || divisor.empty()) {
            return open + 1;
        }
        if (!replaced) {
            out.reserve(text.size() + 32);
            replaced = true;
        }
        // DIV is the quotient truncated towards zero, for decimals too. The
        // engine's `//` truncates integers but divides decimals and doubles
        // exactly (7.5 // 2 is 3.75), so the remainder is taken off first:
        // (a - a % b) // b is exact for both. `//` and `%` bind tighter than
        // `+` and `-`, so a compound operand keeps its own parentheses.
        const std::string a = operand_text(dividend);
        const std::string b = operand_text(divisor);
        out.append(text, copied, start - copied);
        out += "((";
        out += a;
        out += " - ";
        out += a;
        out += " % ";
        out += b;
        out += ") // ";
        out += b;
        out += ')';
        copied = close + 1;
        return copied;
    });
    if (!replaced) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace query_engine
