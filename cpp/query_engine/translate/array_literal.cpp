/*
 * Turns a single-quoted PostgreSQL array literal such as '{1,2}' into a bracketed list literal
 * such as [1,2]. The outer quotes are removed and doubled ones undone, the text between the braces
 * is parsed into elements, and one pass over them decides whether the list is written as numbers
 * or as quoted texts. An empty string is the answer for input that cannot be converted, so callers
 * must test for it.
 */
#include <vector>

#include "query_engine/translate/pg_translate.hpp"
#include "query_engine/translate/scan_helpers.hpp"
#include "query_engine/translate/text_primitives.hpp"

namespace query_engine {
namespace {

// The flag survives parsing because the value alone cannot tell the text "NULL" from an unquoted
// NULL, nor "1" from 1.
struct element {
    std::string value;
    bool quoted = false;
};

// Accepts an optional sign, digits with an optional point, and an optional exponent, and the whole
// text must be used up. Digits are counted on both sides of the point together, so "1." and ".5"
// pass while "." and "1e" do not.
bool is_number(std::string_view s)
{
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        std::size_t exponent = 0;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++exponent;
        }
        if (exponent == 0) {
            return false;
        }
    }
    return i == s.size();
}

// The elements of a flat array body (the text between the braces); false
// when it is not one: nested braces, a `:` outside double quotes (a JSON
// object) or an unterminated quoted element.
bool parse_elements(std::string_view body, std::vector<element>& elements)
{
    std::size_t i = 0;
    while (true) {
        while (i < body.size() && is_space(body[i])) {
            ++i;
        }
        element e;
        if (i < body.size() && body[i] == '"') {
            e.quoted = true;
            ++i;
            bool closed = false;
            while (i < body.size()) {
                const char c = body[i++];
                // The escaped byte is taken as it stands, so \" adds a quote to the value instead
                // of closing the element.
                if (c == '\\' && i < body.size()) {
                    e.value += body[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    e.value += c;
                }
            }
            if (!closed) {
                return false;
            }
            // Only white space may stand between the closing quote and the next comma or the end;
            // the comma test below refuses anything else.
            while (i < body.size() && is_space(body[i])) {
                ++i;
            }
        } else {
            std::string raw;
            while (i < body.size() && body[i] != ',') {
                const char c = body[i++];
                if (c == '{' || c == '}' || c == ':' || c == '"') {
                    return false;
                }
                // The byte after a backslash skips the tests above, so an escaped comma or brace
                // becomes part of the value.
                if (c == '\\' && i < body.size()) {
                    raw += body[i++];
                } else {
                    raw += c;
                }
            }
            e.value = trim(raw);
            // An unquoted element needs some text, which refuses "1,,2" and also "1,", where the
            // loop comes round once more after the comma. An empty element has to be written as
            // "".
            if (e.value.empty()) {
                return false;
            }
        }
        elements.push_back(std::move(e));
        if (i == body.size()) {
            return true;
        }
        if (body[i] != ',') {
            return false;
        }
        ++i;
    }
}

} // namespace

std::string pg_array_to_list_literal(std::string_view literal)
{
    if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') {
        return {};
    }
    // The literal's own text, with each doubled quote read as one quote.
    std::string content;
    content.reserve(literal.size());
    // The bounds leave out both outer quotes, and i + 2 keeps the closing one from being taken as
    // the second half of a doubled pair.
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        content += literal[i];
        if (literal[i] == '\'' && i + 2 < literal.size() && literal[i + 1] == '\'') {
            ++i;
        }
    }
    const std::string body = trim(content);
    // The minimum of three bytes means that an empty array, '{}', is not converted.
    if (body.size() < 3 || body.front() != '{' || body.back() != '}') {
        return {};
    }
    std::vector<element> elements;
    if (!parse_elements(std::string_view(body).substr(1, body.size() - 2), elements)) {
        return {};
    }
    const auto is_null = [](const element& e) {
        return !e.quoted && e.value.size() == 4 && iequals_at(e.value, 0, "NULL");
    };
    // The elements are all numbers or all texts: a list needs one element type.
    bool numeric = true;
    // One quoted or non-numeric element makes the whole list text, while NULLs fit either kind:
    // {1,NULL,2} gives [1,NULL,2], but {1,NULL,a} gives ['1',NULL,'a'].
    for (const auto& e : elements) {
        if (!is_null(e) && (e.quoted || !is_number(e.value))) {
            numeric = false;
        }
    }
    std::string out = "[";
    for (std::size_t k = 0; k < elements.size(); ++k) {
        if (k > 0) {
            out += ',';
        }
        const auto& e = elements[k];
        if (is_null(e)) {
            out += "NULL";
        } else if (numeric) {
            out += e.value;
        } else {
            out += '\'';
            // Quotes were undoubled while reading the literal, so they are doubled again here to
            // keep the value from ending early.
            for (const char c : e.value) {
                out += c;
                if (c == '\'') {
                    out += '\'';
                }
            }
            out += '\'';
        }
    }
    out += ']';
    return out;
}

} // namespace query_engine
