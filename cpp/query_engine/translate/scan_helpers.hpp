#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The small scanners' shared vocabulary: byte classes, the quote-parity rule
// (a position lies inside a string literal when an odd number of `'` bytes
// precede it) and the bracket matching of one text. Both tables are built in
// one pass so that every step stays linear in the text, however many
// operators or unclosed brackets it holds.
namespace query_engine {

inline char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Letters, digits and `_`: the bytes of a word.
inline bool is_word_byte(char c)
{
    return is_letter(c) || is_digit(c) || c == '_';
}

// Space, tab, newline, vertical tab, form feed and carriage return.
inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether `text` from `position` equals `word` ignoring ASCII case (no
// boundary test).
bool iequals_at(std::string_view text, std::size_t position, std::string_view word);

// The position of the first `needle` at or after `from`, ignoring ASCII case;
// npos when there is none.
std::size_t ifind(std::string_view text, std::string_view needle, std::size_t from);

// Quote parity of every position of one text.
class quote_parity {
public:
    explicit quote_parity(std::string_view text);

    // Whether an odd number of `'` bytes precede `position` (0 to size).
    bool inside(std::size_t position) const { return inside_[position] != 0; }

private:
    std::vector<std::uint8_t> inside_;
};

// The matching brackets of one pair (`(` and `)`, or `[` and `]`) of a text,
// counted outside single-quoted runs by the parity rule.
class bracket_index {
public:
    static constexpr std::uint32_t none = UINT32_MAX;

    bracket_index(std::string_view text, const quote_parity& parity, char open, char close);

    // For an opening or closing bracket byte outside quotes, the position of
    // its partner; `none` for any other position or an unmatched bracket.
    std::uint32_t partner(std::size_t position) const { return partner_[position]; }

    // The first closer after `position` that closes no bracket opened at or
    // after `position`; `none` when there is no such closer. Calls must come
    // with non-decreasing positions (a forward sweep).
    std::uint32_t enclosing_close(std::size_t position);

private:
    std::string_view text_;
    const quote_parity& parity_;
    char open_;
    char close_;
    std::vector<std::uint32_t> partner_;
    std::vector<std::uint32_t> unmatched_closers_;
    std::vector<std::uint32_t> sweep_stack_;
    std::size_t sweep_at_ = 0;
};

} // namespace query_engine
