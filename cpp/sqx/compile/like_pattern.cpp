#include "sqx/compile/like_pattern.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <re2/re2.h>

#include "sqx/compile/exception.hpp"
#include "sqx/compile/predicates.hpp"
#include "sqx/compile/text_row_kernels.hpp"

namespace sqx::impl {

std::string like_regex(std::string_view pattern, bool case_insensitive)
{
    std::string out;
    out.reserve(pattern.size() + 8);
    for (char c : pattern) {
        if (case_insensitive && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        const auto u = static_cast<unsigned char>(c);
        if (c == '%' || c == '*') {
            out += ".*";
        } else if (c == '?') {
            out += '.';
        } else if (c == '\0') {
            out += "\\x00";
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                   u >= 0x80) {
            // Letters, digits and the bytes of multi-byte characters have
            // no meaning in the expression syntax.
            out += c;
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

std::shared_ptr<const re2::RE2> compile_like_pattern(std::string_view pattern, bool case_insensitive)
{
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const re2::RE2>(like_regex(pattern, case_insensitive), options);
    if (!compiled->ok()) {
        throw parser_error("Like pattern '" + std::string(pattern) + "' is not valid: " + compiled->error());
    }
    return compiled;
}

bool like_matches(const re2::RE2& pattern, std::string_view text, bool case_insensitive)
{
    if (!case_insensitive) {
        return re2::RE2::FullMatch(text, pattern);
    }
    std::string lowered;
    like_lower(text, lowered);
    return re2::RE2::FullMatch(lowered, pattern);
}

void like_lower(std::string_view text, std::string& out)
{
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
}

namespace {

// Whether a pattern character stands for itself: every one but the
// wildcards does.
bool plain_character(char c) noexcept
{
    return c != '?' && c != '%' && c != '*';
}

#if defined(__x86_64__)
bool has_avx2() noexcept
{
    static const bool supported = __builtin_cpu_supports("avx2") != 0;
    return supported;
}

// plain_run over the whole blocks of thirty-two bytes from the start; the
// bytes checked are counted into `done`.
__attribute__((target("avx2"))) bool plain_run_256(std::string_view text, std::size_t& done) noexcept
{
    const __m256i breaks = _mm256_set1_epi8('\n');
    std::size_t i = 0;
    for (; i + 32 <= text.size(); i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
        if (_mm256_movemask_epi8(_mm256_or_si256(x, _mm256_cmpeq_epi8(x, breaks))) != 0) {
            return false;
        }
    }
    done = i;
    return true;
}
#endif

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
#if defined(__x86_64__)
    if (text.size() >= 32 && has_avx2() && !plain_run_256(text, i)) {
        return false;
    }
#endif
#if defined(__SSE2__)
    // Sixteen bytes at a time: a byte of the high bit set or a line break
    // sets its bit of the mask.
    const __m128i breaks16 = _mm_set1_epi8('\n');
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        if (_mm_movemask_epi8(_mm_or_si128(x, _mm_cmpeq_epi8(x, breaks16))) != 0) {
            return false;
        }
    }
#endif
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        const std::uint64_t x = word ^ breaks;
        if (((word | ((x - ones) & ~x)) & highs) != 0) {
            return false;
        }
    }
    for (const char c : text.substr(i)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || u == '\n') {
            return false;
        }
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
    while (begin < end && wildcard(pattern[begin])) {
        ++begin;
    }
    while (end > begin && wildcard(pattern[end - 1])) {
        --end;
    }
    const bool leading = begin > 0;
    const bool trailing = end < pattern.size();
    const std::string_view literal = pattern.substr(begin, end - begin);
    for (const char c : literal) {
        if (!plain_character(c)) {
            return out;
        }
    }
    out.literal.assign(literal);
    if (case_insensitive) {
        for (char& c : out.literal) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
    }
    if (literal.empty()) {
        out.kind = leading ? like_shortcut::form::any : like_shortcut::form::exact;
    } else if (leading && trailing) {
        out.kind = like_shortcut::form::infix;
    } else if (leading) {
        out.kind = like_shortcut::form::suffix;
    } else if (trailing) {
        out.kind = like_shortcut::form::prefix;
    } else {
        out.kind = like_shortcut::form::exact;
    }
    return out;
}

bool like_shortcut_matches(const like_shortcut& shortcut, const re2::RE2& pattern, std::string_view text)
{
    const std::string_view literal = shortcut.literal;
    switch (shortcut.kind) {
    case like_shortcut::form::exact: return text == literal;
    case like_shortcut::form::prefix:
        if (!text.starts_with(literal)) {
            return false;
        }
        if (plain_run(text.substr(literal.size()))) {
            return true;
        }
        break;
    case like_shortcut::form::suffix:
        if (!text.ends_with(literal)) {
            return false;
        }
        if (plain_run(text.substr(0, text.size() - literal.size()))) {
            return true;
        }
        break;
    case like_shortcut::form::infix:
        if (text.find(literal) == std::string_view::npos) {
            return false;
        }
        if (plain_run(text)) {
            return true;
        }
        break;
    case like_shortcut::form::any:
        if (plain_run(text)) {
            return true;
        }
        break;
    case like_shortcut::form::regex: break;
    }
    return re2::RE2::FullMatch(text, pattern);
}

bool plain_lower_case() noexcept
{
    for (int c = 0; c < 256; ++c) {
        const int want = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        if (std::tolower(c) != want) {
            return false;
        }
    }
    return true;
}

namespace {

char fold_byte(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the n bytes at `text` equal the literal's, lower-cased first when
// `fold`.
bool same_bytes(const char* text, const char* literal, std::size_t n, bool fold) noexcept
{
    if (n == 0) {
        return true;
    }
    if (!fold) {
        return std::memcmp(text, literal, n) == 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (fold_byte(text[i]) != literal[i]) {
            return false;
        }
    }
    return true;
}

#if defined(__SSE2__)
// Sixteen bytes with A to Z lower-cased; bytes from 0x80 compare as negative
// and stay as they are.
__m128i fold_block(__m128i x) noexcept
{
    const __m128i upper =
        _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
    return _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}
#endif

// plain_run inline for the few bytes a short text has past its literal.
bool plain_short_run(std::string_view text) noexcept
{
    if (text.size() > 16) {
        return plain_run(text);
    }
    bool plain = true;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        plain &= (u < 0x80) & (u != '\n');
    }
    return plain;
}

// Whether the wildcard part of a matching row needs the expression (it is not
// plain ASCII without line breaks), and then the expression's answer over the
// row's text, lower-cased first for ILIKE.
bool wildcard_part_matches(const re2::RE2& pattern, std::string_view text, std::string_view part, bool case_insensitive)
{
    if (plain_run(part)) {
        return true;
    }
    return like_matches(pattern, text, case_insensitive);
}

// One row against a shortcut of a form other than infix and regex.
bool row_matches(const like_shortcut& shortcut, const re2::RE2& pattern, std::string_view text, bool case_insensitive)
{
    const std::string_view literal = shortcut.literal;
    const std::size_t n = literal.size();
    switch (shortcut.kind) {
    case like_shortcut::form::exact:
        return text.size() == n && same_bytes(text.data(), literal.data(), n, case_insensitive);
    case like_shortcut::form::prefix:
        return text.size() >= n && same_bytes(text.data(), literal.data(), n, case_insensitive) &&
               wildcard_part_matches(pattern, text, text.substr(n), case_insensitive);
    case like_shortcut::form::suffix:
        return text.size() >= n && same_bytes(text.data() + (text.size() - n), literal.data(), n, case_insensitive) &&
               wildcard_part_matches(pattern, text, text.substr(0, text.size() - n), case_insensitive);
    case like_shortcut::form::any: return wildcard_part_matches(pattern, text, text, case_insensitive);
    case like_shortcut::form::infix:
        return find_literal(text.data(), text.data() + text.size(), literal, case_insensitive) != nullptr &&
               wildcard_part_matches(pattern, text, text, case_insensitive);
    case like_shortcut::form::regex: break;
    }
    return like_matches(pattern, text, case_insensitive);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) __m256i fold_block_256(__m256i x) noexcept
{
    const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_set1_epi8('A' - 1)),
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8('Z' + 1), x));
    return _mm256_or_si256(x, _mm256_and_si256(upper, _mm256_set1_epi8(0x20)));
}

// find_literal's search thirty-two places at a time, from `p` while a whole
// block of places starts at or before `last`: the match, or null with `p`
// moved to the first place left unsearched.
__attribute__((target("avx2"))) const char* find_literal_256(const char*& p, const char* last, std::string_view literal,
                                                             bool fold) noexcept
{
    const std::size_t n = literal.size();
    const __m256i head = _mm256_set1_epi8(literal[0]);
    const __m256i tail = _mm256_set1_epi8(literal[n - 1]);
    while (last - p >= 31) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + (n - 1)));
        if (fold) {
            a = fold_block_256(a);
            b = fold_block_256(b);
        }
        auto mask = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, head), _mm256_cmpeq_epi8(b, tail))));
        while (mask != 0) {
            const char* place = p + __builtin_ctz(mask);
            if (n <= 2 || same_bytes(place + 1, literal.data() + 1, n - 2, fold)) {
                return place;
            }
            mask &= mask - 1;
        }
        p += 32;
    }
    return nullptr;
}

#endif

} // namespace

const char* find_literal(const char* begin, const char* end, std::string_view literal, bool fold) noexcept
{
    const std::size_t n = literal.size();
    if (n == 0 || begin >= end || static_cast<std::size_t>(end - begin) < n) {
        return nullptr;
    }
    // The last place a match can start.
    const char* const last = end - n;
    const char* p = begin;
#if defined(__x86_64__)
    if (has_avx2()) {
        if (const char* found = find_literal_256(p, last, literal, fold)) {
            return found;
        }
    }
#endif
#if defined(__SSE2__)
    // Sixteen places at a time: those whose first and last bytes are the
    // literal's are compared whole.
    const __m128i head = _mm_set1_epi8(literal[0]);
    const __m128i tail = _mm_set1_epi8(literal[n - 1]);
    while (last - p >= 15) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + (n - 1)));
        if (fold) {
            a = fold_block(a);
            b = fold_block(b);
        }
        auto mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, head), _mm_cmpeq_epi8(b, tail))));
        while (mask != 0) {
            const char* place = p + __builtin_ctz(mask);
            if (n <= 2 || same_bytes(place + 1, literal.data() + 1, n - 2, fold)) {
                return place;
            }
            mask &= mask - 1;
        }
        p += 16;
    }
#endif
    if (!fold) {
        while (p <= last) {
            const auto* found =
                static_cast<const char*>(std::memchr(p, literal[0], static_cast<std::size_t>(last - p) + 1));
            if (found == nullptr) {
                return nullptr;
            }
            if (std::memcmp(found + 1, literal.data() + 1, n - 1) == 0) {
                return found;
            }
            p = found + 1;
        }
        return nullptr;
    }
    for (; p <= last; ++p) {
        if (same_bytes(p, literal.data(), n, true)) {
            return p;
        }
    }
    return nullptr;
}

void like_shortcut_rows(const like_shortcut& shortcut, const re2::RE2& pattern, bool case_insensitive, bool negate,
                        const std::string_view* texts, const bool* missing, std::size_t count, bool* out)
{
    const bool exact = shortcut.kind == like_shortcut::form::exact;
    if (!case_insensitive && (exact || shortcut.kind == like_shortcut::form::prefix)) {
        // The literal's bytes first, over the whole block; the wildcard part
        // of a prefix match is then checked on the rows that matched only.
        const std::size_t n = shortcut.literal.size();
        if (exact) {
            equal_text_rows(shortcut.literal, texts, count, out);
        } else {
            prefix_text_rows(shortcut.literal, texts, count, out);
            // A missing row has no bytes and never begins with the literal,
            // which is not empty in this form. Eight rows without a match
            // are passed over at once.
            for (std::size_t j = 0; j < count; j += 8) {
                const std::size_t group = std::min<std::size_t>(8, count - j);
                if (group == 8) {
                    std::uint64_t matched = 0;
                    std::memcpy(&matched, out + j, 8);
                    if (matched == 0) {
                        continue;
                    }
                }
                for (std::size_t u = j; u < j + group; ++u) {
                    if (out[u]) {
                        const std::string_view text = texts[u];
                        out[u] = plain_short_run(text.substr(n)) || like_matches(pattern, text, false);
                    }
                }
            }
        }
        answer_present_rows(out, missing, count, negate);
        return;
    }
    if (shortcut.kind != like_shortcut::form::infix) {
        for (std::size_t j = 0; j < count; ++j) {
            out[j] = !missing[j] && row_matches(shortcut, pattern, texts[j], case_insensitive) != negate;
        }
        return;
    }
    const std::string_view literal = shortcut.literal;
    std::size_t j = 0;
    while (j < count) {
        // A run of rows whose bytes lie end to end; rows without bytes
        // (missing or empty) hold no match and join any run.
        const std::size_t run = j;
        const char* begin = nullptr;
        const char* end = nullptr;
        for (; j < count; ++j) {
            out[j] = !missing[j] && negate;
            const std::string_view text = missing[j] ? std::string_view() : texts[j];
            if (text.empty()) {
                continue;
            }
            if (begin == nullptr) {
                begin = text.data();
            } else if (text.data() != end) {
                break;
            }
            end = text.data() + text.size();
        }
        if (begin == nullptr) {
            continue;
        }
        // Each place found belongs to the row whose bytes hold its start; it
        // matches that row when it ends within the row. A later place in the
        // same row would reach past the row too, so the search goes on at
        // the next row.
        std::size_t row = run;
        const char* from = begin;
        while (from < end) {
            const char* place = find_literal(from, end, literal, case_insensitive);
            if (place == nullptr) {
                break;
            }
            const char* row_end = nullptr;
            for (;; ++row) {
                const std::string_view text = missing[row] ? std::string_view() : texts[row];
                if (!text.empty() && place < text.data() + text.size()) {
                    row_end = text.data() + text.size();
                    break;
                }
            }
            if (place + literal.size() <= row_end) {
                const std::string_view text = texts[row];
                out[row] = wildcard_part_matches(pattern, text, text, case_insensitive) != negate;
            }
            from = row_end;
            ++row;
        }
    }
}

} // namespace sqx::impl
