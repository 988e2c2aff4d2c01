#include <algorithm>
#include <array>

#include "query_engine/translate/patterns.hpp"
#include "query_engine/translate/pg_translate.hpp"
#include "query_engine/translate/regex_loop.hpp"
#include "query_engine/translate/scan_helpers.hpp"
#include "query_engine/translate/text_primitives.hpp"

namespace query_engine {
namespace {

// The types whose `::` casts become CAST(... AS ...).
constexpr std::array<std::string_view, 11> cast_types = {
    "DOUBLE PRECISION", "BIGINT", "INTEGER", "VARCHAR", "TEXT", "DOUBLE", "FLOAT",
    "TIMESTAMP",        "DATE",   "BOOLEAN", "DECIMAL"};

bool is_cast_type(std::string_view name)
{
    for (const auto type : cast_types) {
        if (type.size() == name.size() && iequals_at(name, 0, type)) {
            return true;
        }
    }
    return false;
}

// A cast to an array type (`::TEXT[]`) or with a modifier (`::DECIMAL(10, 2)`)
// is the engine's own syntax and stays as written: CAST(x AS TEXT)[] would
// not parse.
bool continues_type(const std::string& text, std::size_t end)
{
    return end < text.size() && (text[end] == '[' || text[end] == '(');
}

// Every cast that `pattern` finds outside literals becomes CAST(\1 AS \2).
std::string replace_casts(const std::string& text, const re2::RE2& pattern)
{
    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    for_each_match_outside_literals(text, pattern, [&](const re2::StringPiece* groups, int) {
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        if (continues_type(text, end)) {
            return end;
        }
        // The cast applies to the whole operand: a qualified column (t.price)
        // or a parameter ($2), not only to the word before `::`.
        auto expression = static_cast<std::size_t>(groups[1].data() - text.data());
        while (expression > copied &&
               (is_word_byte(text[expression - 1]) || text[expression - 1] == '.' || text[expression - 1] == '$')) {
            --expression;
        }
        const std::size_t group_end = static_cast<std::size_t>(groups[1].data() - text.data()) + groups[1].size();
        if (!replaced) {
            out.reserve(text.size() + 32);
            replaced = true;
        }
        out.append(text, copied, std::min(start, expression) - copied);
        out += "CAST(";
        out.append(text, expression, group_end - expression);
        out += " AS ";
        out.append(groups[2].data(), groups[2].size());
        out += ')';
        copied = end;
        return end;
    });
    if (!replaced) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// `(expr)::type` for a type of the list becomes CAST(expr AS type); other
// groups are passed over at their `(` so that inner groups are tried too.
std::string rewrite_group_casts(const std::string& text)
{
    const quote_parity parity(text);
    const bracket_index parens(text, parity, '(', ')');
    std::string out;
    out.reserve(text.size() + 32);
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '(' || parity.inside(i)) {
            continue;
        }
        const std::uint32_t close = parens.partner(i);
        if (close == bracket_index::none || close + 2 >= text.size() || text[close + 1] != ':' ||
            text[close + 2] != ':') {
            continue;
        }
        std::size_t at = close + 3;
        while (at < text.size() && is_space(text[at])) {
            ++at;
        }
        const std::size_t name_start = at;
        while (at < text.size() && is_word_byte(text[at])) {
            ++at;
        }
        std::string type = text.substr(name_start, at - name_start);
        if (type.size() == 6 && iequals_at(type, 0, "DOUBLE")) {
            std::size_t next = at;
            while (next < text.size() && is_space(text[next])) {
                ++next;
            }
            if (next > at && keyword_at(text, next, "PRECISION")) {
                type = "DOUBLE PRECISION";
                at = next + 9;
            }
        }
        if (!is_cast_type(type) || continues_type(text, at)) {
            continue;
        }
        // A call's parentheses carry its name: f(x)::BIGINT casts the call.
        std::size_t name = i;
        while (name > copied && (is_word_byte(text[name - 1]) || text[name - 1] == '.')) {
            --name;
        }
        out.append(text, copied, name - copied);
        out += "CAST(";
        if (name < i) {
            out.append(text, name, close + 1 - name);
        } else {
            out.append(text, i + 1, close - i - 1);
        }
        out += " AS ";
        out += type;
        out += ')';
        copied = at;
        i = at - 1;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace

std::string rewrite_casts(const std::string& text)
{
    const auto& p = patterns();
    std::string out = replace_casts(text, p.cast_json_text);
    out = rewrite_group_casts(out);
    out = replace_casts(out, p.cast_double_precision);
    out = replace_casts(out, p.cast_literal);
    return replace_casts(out, p.cast_word);
}

std::string remove_regclass_casts(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') {
            quoted = !quoted;
        } else if (!quoted && c == ':' && i + 1 < text.size() && text[i + 1] == ':' &&
                   keyword_at(text, i + 2, "regclass")) {
            i += 9;
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace query_engine
