/*
 * Stateless byte-level helpers: case-insensitive search, a keyword test, trimming, and a splitter
 * for comma-separated text. The comparisons go through fold and the trimming through is_space, and
 * both cast to unsigned char first because the ctype functions are undefined for negative values.
 * The remaining overloads only forward to the pointer-and-length search or the string_view trim.
 */
#include "query_engine/text_primitives.hpp"

#include <cctype>
#include <cstring>

namespace query_engine {

namespace {

// Folding through unsigned char: bytes above 127 stay themselves.
inline int fold(char c) noexcept
{
    return std::tolower(static_cast<unsigned char>(c));
}

inline bool is_space(char c) noexcept
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

bool icontains(const char* text, std::size_t length, const char* needle)
{
    const std::size_t n = std::strlen(needle);
    if (n == 0) {
        return true;
    }
    if (n > length) {
        return false;
    }
    const int first = fold(needle[0]);
    // The bound keeps text[i + k] inside the text: with length 5 and n 3, the last start tried is
    // 2.
    for (std::size_t i = 0; i + n <= length; ++i) {
        if (fold(text[i]) != first) {
            continue;
        }
        std::size_t k = 1;
        while (k < n && fold(text[i + k]) == fold(needle[k])) {
            ++k;
        }
        if (k == n) {
            return true;
        }
    }
    return false;
}

bool icontains(const std::string& text, const char* needle)
{
    return icontains(text.data(), text.size(), needle);
}

bool keyword_at(const char* text, std::size_t length, std::size_t position, const char* keyword)
{
    const std::size_t n = std::strlen(keyword);
    // Testing position first keeps length - position from wrapping around, since both are
    // unsigned.
    if (position > length || n > length - position) {
        return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (fold(text[position + k]) != fold(keyword[k])) {
            return false;
        }
    }
    if (position + n == length) {
        return true;
    }
    // In bounds, as position + n is below length here. This byte makes "div" match in "div(" but
    // not in "divide".
    const char next = text[position + n];
    return std::isalnum(static_cast<unsigned char>(next)) == 0 && next != '_';
}

std::string trim(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) {
        ++begin;
    }
    while (end > begin && is_space(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string trim(const char* text, std::size_t length)
{
    return trim(std::string_view(text, length));
}

// One depth counter serves both bracket kinds, so "a,f(b,c),d" splits into "a", "f(b,c)" and "d".
std::vector<std::string> split_top_level(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t depth = 0;
    std::size_t item_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') {
            // A quoted run: a doubled quote closes and reopens it, which this
            // skip does by itself; an unterminated run runs to the end.
            const auto close = text.find('\'', i + 1);
            if (close == std::string::npos) {
                break;
            }
            i = close;
        } else if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            if (depth == 0) {
                // Drops the items gathered so far; success yields at least one item, so an empty
                // result can only mean unbalanced brackets.
                return {};
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            items.push_back(text.substr(item_start, i - item_start));
            item_start = i + 1;
        }
    }
    if (depth != 0) {
        return {};
    }
    // The last item has no comma after it; "a," therefore ends with an empty item.
    items.push_back(text.substr(item_start));
    return items;
}

} // namespace query_engine
