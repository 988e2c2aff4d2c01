#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

#include "icm/vector.hpp"

namespace morvenic::impl {

// The word tokens of a UTF-8 text, in order, repeats kept, each lower-cased
// by the root locale's rules (the same under every process locale):
// the segments of the root locale's word breaks that hold a letter or a
// digit, with words joined by single "-" kept as one token. Malformed bytes
// read as U+FFFD and never make a token. An empty text, a text without
// words, or a failure to start the word breaker gives no tokens. Keeps no
// state; any thread may call it. A text past 2^31 - 1 bytes throws
// morvenic::exception.
icm::vector<std::string> tokenize(std::string_view text);

namespace tokenize_detail {

inline bool is_ascii_alnum(unsigned char c) noexcept
{
    return static_cast<unsigned char>((c | 0x20) - 'a') < 26 || static_cast<unsigned char>(c - '0') < 10;
}

// Whether every byte is an ASCII letter, digit, space or hyphen-minus.
inline bool is_plain_words(std::string_view text) noexcept
{
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (!is_ascii_alnum(b) && b != ' ' && b != '-') {
            return false;
        }
    }
    return true;
}

} // namespace tokenize_detail

// Calls emit(std::string_view) with each token of tokenize(text), in order.
// A text of ASCII letters, digits, spaces and hyphens is split in place:
// its words are the runs of letters and digits, joined across single
// hyphens that sit between two of them, and a token is a view of the text
// or, when it holds capitals, of `scratch` lower-cased. A view lasts until
// the next call of emit. Any other text goes through tokenize (and one
// past 2^31 - 1 bytes throws as there).
template <typename Emit>
void for_each_token(std::string_view text, std::string& scratch, Emit&& emit)
{
    using tokenize_detail::is_ascii_alnum;
    if (text.size() > static_cast<std::size_t>(INT32_MAX) || !tokenize_detail::is_plain_words(text)) {
        for (const auto& token : tokenize(text)) {
            emit(std::string_view(token));
        }
        return;
    }
    const std::size_t size = text.size();
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < size) {
        if (!is_ascii_alnum(byte(i))) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        bool capitals = false;
        for (;;) {
            for (; i < size && is_ascii_alnum(byte(i)); ++i) {
                capitals = capitals || (byte(i) >= 'A' && byte(i) <= 'Z');
            }
            if (i + 1 < size && text[i] == '-' && is_ascii_alnum(byte(i + 1))) {
                ++i;
                continue;
            }
            break;
        }
        const std::string_view token = text.substr(start, i - start);
        if (!capitals) {
            emit(token);
            continue;
        }
        scratch.assign(token);
        for (char& c : scratch) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + ('a' - 'A'));
            }
        }
        emit(std::string_view(scratch));
    }
}

} // namespace morvenic::impl
