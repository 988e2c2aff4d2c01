#include "morvenic/index/inverted/posting/tokenize.hpp"

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "morvenic/errors/exceptions.hpp"

namespace morvenic::impl {

namespace {

// One segment between two word boundaries, as byte offsets into the text.
struct segment {
    std::int32_t start = 0;
    std::int32_t end = 0;
};

bool is_ascii_alnum(unsigned char c) noexcept
{
    return static_cast<unsigned char>((c | 0x20) - 'a') < 26 || static_cast<unsigned char>(c - '0') < 10;
}

// Whether the segment holds a letter or a digit; a malformed byte reads as
// U+FFFD, which is neither.
bool holds_letter_or_digit(std::string_view text, segment s)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t i = s.start;
    while (i < s.end) {
        if (bytes[i] < 0x80) {
            if (is_ascii_alnum(bytes[i])) {
                return true;
            }
            ++i;
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(bytes, i, s.end, c);
        if (c >= 0 && u_isalnum(c)) {
            return true;
        }
    }
    return false;
}

bool is_hyphen_minus(std::string_view text, segment s)
{
    return s.end - s.start == 1 && text[static_cast<std::size_t>(s.start)] == '-';
}

std::string to_utf8(const icu::UnicodeString& s)
{
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    s.toUTF8(sink);
    return out;
}

// The token lower-cased: ASCII by its table, anything else through ICU over
// the whole token, so that context-sensitive mappings (a final sigma) see it.
// The mapping is the root locale's, never the process's default: stored
// tokens and query tokens must not depend on the environment (a Turkish
// default would turn I into a dotless i).
void lower_case(std::string& token)
{
    bool ascii = true;
    for (const char c : token) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) {
        for (char& c : token) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + ('a' - 'A'));
            }
        }
        return;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(token);
    u.toLower(icu::Locale::getRoot());
    token = to_utf8(u);
}

// The root locale's word breaker of the calling thread: making one loads
// and copies its rules, far more than breaking a short text costs. Null
// when it cannot be made.
icu::BreakIterator* word_breaker()
{
    thread_local const std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        // Warnings are negative and count as success.
        if (U_FAILURE(status)) {
            made.reset();
        }
        return made;
    }();
    return breaks.get();
}

// Whether every byte of the text is an ASCII letter, digit, space or
// hyphen-minus: the word boundaries of such a text fall exactly between a
// letter or digit and a space or hyphen, and around every hyphen, so they
// are found without the breaker.
bool is_plain_words(std::string_view text) noexcept
{
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (!is_ascii_alnum(b) && b != ' ' && b != '-') {
            return false;
        }
    }
    return true;
}

// The segments of a text that is_plain_words accepts: each run of letters
// and digits, each run of spaces, and each hyphen on its own.
std::vector<segment> plain_word_segments(std::string_view text)
{
    std::vector<segment> segments;
    const auto size = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < size) {
        const char first = text[static_cast<std::size_t>(start)];
        std::int32_t end = start + 1;
        if (first != '-') {
            const bool word = first != ' ';
            while (end < size) {
                const char c = text[static_cast<std::size_t>(end)];
                if (c == '-' || (c == ' ') == word) {
                    break;
                }
                ++end;
            }
        }
        segments.push_back({start, end});
        start = end;
    }
    return segments;
}

// Every segment between two word boundaries, read over the UTF-8 bytes in
// place; the join looks two segments ahead, so all are taken first.
std::vector<segment> word_segments(std::string_view text)
{
    if (is_plain_words(text)) {
        return plain_word_segments(text);
    }
    icu::BreakIterator* breaks = word_breaker();
    if (breaks == nullptr) {
        return {};
    }
    UErrorCode status = U_ZERO_ERROR;
    UText local = UTEXT_INITIALIZER;
    UText* utf8 = utext_openUTF8(&local, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        utext_close(utf8);
        return {};
    }
    breaks->setText(utf8, status);
    std::vector<segment> segments;
    if (U_SUCCESS(status)) {
        std::int32_t start = breaks->first();
        for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
            segments.push_back({start, end});
            start = end;
        }
    }
    // The breaker keeps no reference to the text past this call.
    breaks->setText(icu::UnicodeString());
    utext_close(utf8);
    return segments;
}

} // namespace

icm::vector<std::string> tokenize(std::string_view text)
{
    if (text.empty()) {
        return {};
    }
    // ICU takes lengths as int32: a longer text is refused rather than cut.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw morvenic::exception("A text of " + std::to_string(text.size()) + " bytes is too long to tokenize.");
    }
    const std::vector<segment> segments = word_segments(text);

    icm::vector<std::string> tokens;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!holds_letter_or_digit(text, segments[i])) {
            continue;
        }
        std::string token(text.substr(static_cast<std::size_t>(segments[i].start),
                                      static_cast<std::size_t>(segments[i].end - segments[i].start)));
        while (i + 2 < segments.size() && is_hyphen_minus(text, segments[i + 1]) &&
               holds_letter_or_digit(text, segments[i + 2])) {
            const segment next = segments[i + 2];
            token.push_back('-');
            token.append(
                text.substr(static_cast<std::size_t>(next.start), static_cast<std::size_t>(next.end - next.start)));
            i += 2;
        }
        // Lower-cased after joining, so context-sensitive mappings see the
        // whole token.
        lower_case(token);
        tokens.push_back(std::move(token));
    }
    return tokens;
}

} // namespace morvenic::impl
