#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqx/compile/like_pattern.hpp"
#include "sqx/compile/predicates.hpp"

// The LIKE and ILIKE shortcuts over a block of rows read in place, against a
// plain model of the pattern matched whole against each text, lower-cased
// (A to Z) first for ILIKE.

namespace {

using sqx::impl::like_shortcut;

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Whether a pattern of plain characters and '%' wildcards matches the whole
// text, each '%' standing for any run of characters but a line break: a
// table over pattern and text prefixes, written independently of the code
// tested. Bytes are compared one by one, which for UTF-8 texts and patterns
// matches character by character.
bool model_matches(std::string_view pattern, bool insensitive, std::string_view text)
{
    const std::string p = insensitive ? lowered(pattern) : std::string(pattern);
    const std::string t = insensitive ? lowered(text) : std::string(text);
    // matched[j]: the pattern's first i characters match the text's first j.
    std::vector<char> matched(t.size() + 1, 0);
    matched[0] = 1;
    for (const char c : p) {
        std::vector<char> next(t.size() + 1, 0);
        for (std::size_t j = 0; j <= t.size(); ++j) {
            if (c == '%') {
                next[j] = matched[j] || (j > 0 && next[j - 1] && t[j - 1] != '\n');
            } else {
                next[j] = j > 0 && matched[j - 1] && t[j - 1] == c;
            }
        }
        matched = std::move(next);
    }
    return matched[t.size()] != 0;
}

// Rows laid end to end in one buffer, as a chunk keeps them; nullopt rows are
// missing (no bytes).
struct block {
    std::string bytes;
    std::vector<std::string_view> texts;
    std::vector<std::uint8_t> missing;

    explicit block(const std::vector<std::optional<std::string>>& rows)
    {
        for (const auto& r : rows) {
            bytes += r.value_or("");
        }
        std::size_t at = 0;
        for (const auto& r : rows) {
            missing.push_back(!r.has_value());
            const std::size_t n = r ? r->size() : 0;
            texts.push_back(n == 0 ? std::string_view() : std::string_view(bytes.data() + at, n));
            at += n;
        }
    }
};

std::vector<bool> shortcut_rows(std::string_view pattern, bool insensitive, bool negate, const block& b)
{
    const auto compiled = sqx::impl::compile_like_pattern(pattern, insensitive);
    const like_shortcut shortcut = sqx::impl::like_shortcut_of(pattern, insensitive);
    EXPECT_NE(shortcut.kind, like_shortcut::form::regex) << pattern;
    const std::size_t n = b.texts.size();
    bool missing_flags[64];
    bool answers[64];
    EXPECT_LE(n, 64U);
    for (std::size_t j = 0; j < n; ++j) {
        missing_flags[j] = b.missing[j] != 0;
    }
    sqx::impl::like_shortcut_rows(shortcut, *compiled, insensitive, negate, b.texts.data(), missing_flags, n, answers);
    return std::vector<bool>(answers, answers + n);
}

std::vector<bool> model_rows(std::string_view pattern, bool insensitive, bool negate,
                             const std::vector<std::optional<std::string>>& rows)
{
    std::vector<bool> out;
    for (const auto& r : rows) {
        out.push_back(r.has_value() && model_matches(pattern, insensitive, *r) != negate);
    }
    return out;
}

TEST(like_shortcut_rows, agree_with_a_plain_whole_text_model)
{
    using rows_t = std::vector<std::optional<std::string>>;
    // Neighbouring rows that together hold the literal must not match: the
    // literal spans the boundary of "Apa" and "che", of "xApach" and "e".
    const std::vector<rows_t> blocks = {
        {"Apa", "che", "xApach", "e", "Apache", "apache!", "[APACHE]", std::nullopt, "", "Apach"},
        {"", std::nullopt, "Ap", "ache", "ApacheApache", "Apache\nline", "caf\xc3\xa9 Apache", "\xc3\x89t\xc3\xa9"},
        {"a", "b", "ab", "ba", "aab", "abab", "b", "a", "A", "B", "AB"},
        {"word", "wor", "d", "WORD", "Word", "sword", "wordy", "wo\nrd", "\nword", "word\n"},
        // Long rows whose wildcard part holds a line break or a non-ASCII
        // character past the first 32 or 16 bytes.
        {std::string(40, 'x') + "Apache" + std::string(30, 'y') + "\n", std::string(70, 'z') + "Apache",
         "Apache" + std::string(33, 'q') + "\xc3\xa9" + std::string(20, 'q'), std::string(20, 'w') + "\nApache",
         std::string(100, 'a') + "word" + std::string(100, 'b'), "APACHE" + std::string(64, 'A')},
    };
    const std::vector<std::string> patterns = {
        "%Apache%",
        "%apache%",
        "%Apa%",
        "%che%",
        "%e%",
        "%A%",
        "%ab%",
        "%ba%",
        "%b%",
        "%aab%",
        "%dw%",
        "%word%",
        "%or%",
        "%rd",
        "wo%",
        "word",
        "w",
        "%",
        "%%",
        "%\xc3\xa9%",
        "%\xc3\x89t%",
        "%Apache Apache%",
        "%longer than every row in the block%",
        "",
    };
    for (const auto& rows : blocks) {
        const block b(rows);
        for (const auto& pattern : patterns) {
            for (const bool insensitive : {false, true}) {
                for (const bool negate : {false, true}) {
                    SCOPED_TRACE(pattern + (insensitive ? " ILIKE" : " LIKE") + (negate ? " NOT" : ""));
                    EXPECT_EQ(shortcut_rows(pattern, insensitive, negate, b),
                              model_rows(pattern, insensitive, negate, rows));
                }
            }
        }
    }
}

TEST(like_shortcut_rows, answer_a_table_written_by_hand)
{
    struct row {
        const char* pattern;
        bool insensitive;
        std::optional<std::string> text;
        bool matches;
    };
    const std::vector<row> rows = {
        {"%Apache%", false, "xApachey", true},
        {"%Apache%", false, "apache", false},
        {"%apache%", true, "[APACHE]", true},
        {"%Apache%", false, "Apache\nline", false},
        {"%Apache%", false, "line\nApache", false},
        {"Apache", false, "Apache", true},
        {"Apache", false, "Apache ", false},
        {"wo%", false, "wordy", true},
        {"%rd", false, "sword", true},
        {"%rd", false, "swordy", false},
        {"%", false, "", true},
        {"%", false, "\n", false},
        {"", false, "", true},
        {"", false, "a", false},
        {"%\xc3\xa9%", false, "caf\xc3\xa9", true},
        {"%Apache%", false, std::nullopt, false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(std::string(r.pattern) + " against row " + std::to_string(i));
        // One row alone, so that its neighbours take no part.
        const block alone({r.text});
        EXPECT_EQ(shortcut_rows(r.pattern, r.insensitive, false, alone), std::vector<bool>{r.matches});
        EXPECT_EQ(shortcut_rows(r.pattern, r.insensitive, true, alone), std::vector<bool>{r.text && !r.matches});
        // The model of the test above gives the same answers.
        if (r.text) {
            EXPECT_EQ(model_matches(r.pattern, r.insensitive, *r.text), r.matches);
        }
    }
}

TEST(like_shortcut_rows, rows_apart_in_memory_break_the_runs)
{
    // Rows held in separate strings: each run of end-to-end rows is searched
    // on its own, and a match of one row is never taken from another.
    const std::vector<std::string> held = {"xxApa", "che", "Apache", "cheA", "pache", "zz"};
    std::vector<std::string_view> texts;
    for (const auto& h : held) {
        texts.emplace_back(h);
    }
    bool missing[6] = {false, false, false, false, false, false};
    bool answers[6];
    const auto compiled = sqx::impl::compile_like_pattern("%Apache%", false);
    sqx::impl::like_shortcut_rows(sqx::impl::like_shortcut_of("%Apache%", false), *compiled, false, false, texts.data(),
                                  missing, 6, answers);
    EXPECT_EQ(std::vector<bool>(answers, answers + 6), (std::vector<bool>{false, false, true, false, false, false}));
}

TEST(find_literal, finds_the_first_place_within_the_bounds)
{
    // Long haystacks reach the sixteen-at-a-time search; the end bound cuts a
    // place that would run past it.
    std::mt19937 rng(54);
    const std::string alphabet = "abAB\n\xc3";
    for (int trial = 0; trial < 2000; ++trial) {
        std::string hay(rng() % 80, 'a');
        for (char& c : hay) {
            c = alphabet[rng() % alphabet.size()];
        }
        std::string needle(1 + rng() % 4, 'a');
        for (char& c : needle) {
            c = "ab"[rng() % 2];
        }
        const std::size_t from = hay.empty() ? 0 : rng() % (hay.size() + 1);
        const std::size_t to = from + (hay.size() == from ? 0 : rng() % (hay.size() - from + 1));
        // The window alone in an allocation of its own size, so that a read
        // past its end leaves the allocation.
        const std::vector<char> held(hay.begin() + static_cast<std::ptrdiff_t>(from),
                                     hay.begin() + static_cast<std::ptrdiff_t>(to));
        for (const bool fold : {false, true}) {
            const std::string searched = fold ? lowered(hay) : hay;
            const std::string_view window = std::string_view(searched).substr(from, to - from);
            const std::size_t want = window.find(needle);
            const char* got = sqx::impl::find_literal(held.data(), held.data() + held.size(), needle, fold);
            SCOPED_TRACE(hay + " / " + needle + (fold ? " folded" : ""));
            if (want == std::string_view::npos) {
                EXPECT_EQ(got, nullptr);
            } else {
                EXPECT_EQ(got, held.data() + want);
            }
        }
    }
}

} // namespace
