/*
 * Splits a text into lower-cased UTF-8 tokens along ICU word boundaries. The text is decoded to
 * UTF-16 and cut into segments; segments without a letter or digit are dropped, except that a
 * single hyphen between two word segments joins them into one token. Order and repeated tokens are
 * kept.
 */
#include "morvenic/posting/tokenize.hpp"

#include <climits>
#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "morvenic/exceptions.hpp"

namespace morvenic::impl {

namespace {

bool holds_letter_or_digit(const icu::UnicodeString& segment)
{
    // Steps by code point, so a character stored as a surrogate pair is tested as a whole.
    for (std::int32_t i = 0; i < segment.length(); i = segment.moveIndex32(i, 1)) {
        if (u_isalnum(segment.char32At(i)))
            return true;
    }
    return false;
}

bool is_hyphen_minus(const icu::UnicodeString& segment)
{
    return segment.length() == 1 && segment.charAt(0) == u'-';
}

std::string to_utf8(const icu::UnicodeString& s)
{
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    s.toUTF8(sink);
    return out;
}

// Every segment between two word boundaries; the join looks two segments
// ahead, so all are taken first.
std::vector<icu::UnicodeString> word_segments(const icu::UnicodeString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    // Warnings are negative and count as success.
    if (U_FAILURE(status) || !breaks)
        return {};
    breaks->setText(text);
    std::vector<icu::UnicodeString> segments;
    std::int32_t start = breaks->first();
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
        // `tempSubString` aliases the buffer of `text` instead of copying it, so `text` must
        // outlive the segments.
        segments.push_back(text.tempSubString(start, end - start));
        start = end;
    }
    return segments;
}

} // namespace

icm::vector<std::string> tokenize(std::string_view text)
{
    if (text.empty())
        return {};
    // ICU takes lengths as int32: a longer text is refused rather than cut.
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw morvenic::exception("A text of " + std::to_string(text.size()) + " bytes is too long to tokenize.");
    const icu::UnicodeString decoded(text.data(), static_cast<std::int32_t>(text.size()), "UTF-8");
    const std::vector<icu::UnicodeString> segments = word_segments(decoded);

    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!holds_letter_or_digit(segments[i]))
            continue;
        icu::UnicodeString token = segments[i];
        // "state-of-the" comes as five segments: the first pass appends "-of" and moves `i` to
        // "of", the second appends "-the", and one token results. In "a--b" the segment after the
        // first hyphen is another hyphen, so nothing is joined and the tokens are "a" and "b".
        while (i + 2 < segments.size() && is_hyphen_minus(segments[i + 1]) &&
               holds_letter_or_digit(segments[i + 2])) {
            token.append(u'-').append(segments[i + 2]);
            i += 2;
        }
        // Lower-cased after joining, so context-sensitive mappings (a final
        // sigma) see the whole token.
        token.toLower();
        tokens.push_back(to_utf8(token));
    }
    icm::vector<std::string> out;
    out.reserve(tokens.size());
    for (auto& t : tokens)
        out.push_back(std::move(t));
    return out;
}

} // namespace morvenic::impl
