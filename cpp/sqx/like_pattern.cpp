#include "sqx/like_pattern.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include <re2/re2.h>

#include "sqx/exception.hpp"
#include "sqx/predicates.hpp"

namespace sqx::impl {

std::string like_regex(std::string_view pattern, bool case_insensitive)
{
    std::string out;
    out.reserve(pattern.size() + 8);
    for (char c : pattern) {
        if (case_insensitive && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c == '%' || c == '*')
            out += ".*";
        else if (c == '?')
            out += '.';
        else
            out += c;
    }
    return out;
}

std::shared_ptr<const re2::RE2> compile_like_pattern(std::string_view pattern, bool case_insensitive)
{
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const re2::RE2>(like_regex(pattern, case_insensitive), options);
    if (!compiled->ok())
        throw parser_error("Like pattern '" + std::string(pattern) + "' is not valid: " + compiled->error());
    return compiled;
}

bool like_matches(const re2::RE2& pattern, std::string_view text, bool case_insensitive)
{
    if (!case_insensitive)
        return re2::RE2::FullMatch(text, pattern);
    std::string lowered;
    like_lower(text, lowered);
    return re2::RE2::FullMatch(lowered, pattern);
}

void like_lower(std::string_view text, std::string& out)
{
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
}

namespace {

// Whether a pattern character stands for itself in the expression: not a
// wildcard, not an operator of the expression syntax, not a control byte.
bool plain_character(char c) noexcept
{
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
        return false;
    switch (c) {
    case '\\':
    case '.':
    case '+':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
    case '?':
        return false;
    default:
        return true;
    }
}

// Whether `.*` matches the whole of a text for certain: ASCII without a
// line break.
bool plain_run(std::string_view text) noexcept
{
    // Eight bytes at a time: a byte of the high bit set, or one equal to the
    // line break (zero after the exclusive or), leaves its high bit in the
    // test word.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    constexpr std::uint64_t breaks = ones * static_cast<unsigned char>('\n');
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        const std::uint64_t x = word ^ breaks;
        if (((word | ((x - ones) & ~x)) & highs) != 0)
            return false;
    }
    for (const char c : text.substr(i)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || u == '\n')
            return false;
    }
    return true;
}

} // namespace

like_shortcut like_shortcut_of(std::string_view pattern, bool case_insensitive)
{
    like_shortcut out;
    const auto wildcard = [](char c) { return c == '%' || c == '*'; };
    std::size_t begin = 0;
    std::size_t end = pattern.size();
    while (begin < end && wildcard(pattern[begin]))
        ++begin;
    while (end > begin && wildcard(pattern[end - 1]))
        --end;
    const bool leading = begin > 0;
    const bool trailing = end < pattern.size();
    const std::string_view literal = pattern.substr(begin, end - begin);
    for (const char c : literal) {
        if (wildcard(c) || !plain_character(c))
            return out;
    }
    out.literal.assign(literal);
    if (case_insensitive) {
        for (char& c : out.literal) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (literal.empty())
        out.kind = leading ? like_shortcut::form::any : like_shortcut::form::exact;
    else if (leading && trailing)
        out.kind = like_shortcut::form::infix;
    else if (leading)
        out.kind = like_shortcut::form::suffix;
    else if (trailing)
        out.kind = like_shortcut::form::prefix;
    else
        out.kind = like_shortcut::form::exact;
    return out;
}

bool like_shortcut_matches(const like_shortcut& shortcut, const re2::RE2& pattern, std::string_view text)
{
    const std::string_view literal = shortcut.literal;
    switch (shortcut.kind) {
    case like_shortcut::form::exact:
        return text == literal;
    case like_shortcut::form::prefix:
        if (!text.starts_with(literal))
            return false;
        if (plain_run(text.substr(literal.size())))
            return true;
        break;
    case like_shortcut::form::suffix:
        if (!text.ends_with(literal))
            return false;
        if (plain_run(text.substr(0, text.size() - literal.size())))
            return true;
        break;
    case like_shortcut::form::infix:
        if (text.find(literal) == std::string_view::npos)
            return false;
        if (plain_run(text))
            return true;
        break;
    case like_shortcut::form::any:
        if (plain_run(text))
            return true;
        break;
    case like_shortcut::form::regex:
        break;
    }
    return re2::RE2::FullMatch(text, pattern);
}

} // namespace sqx::impl
