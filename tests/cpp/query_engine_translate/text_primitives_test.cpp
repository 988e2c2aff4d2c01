#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "query_engine/translate/text_primitives.hpp"

namespace {

using query_engine::icontains;
using query_engine::keyword_at;
using query_engine::split_top_level;
using query_engine::trim;

TEST(text_primitives, icontains_ignores_ascii_case_only)
{
    struct row {
        std::string text;
        std::string needle;
        bool found;
    };
    const row rows[] = {
        {"SELECT * FROM t WHERE x", "where", true},
        {"WHER", "where", false},
        {"", "", true},
        {"", "a", false},
        {"abc", "", true},
        {"xxWHEREyy", "where", true},
        {"wherE", "WHERE", true},
        {"aab", "ab", true},
        {"\xc3\x89T\xc3\x89", "\xc3\xa9t", false},
        {"x::TEXT", "::text", true},
        {"SELECT a FROM t wHeRe", "where", true},
        {"wherwhere", "where", true},
        {"WHERE", "wherex", false},
        {"@where", "@WHERE", true},
        {"[where]", "[where", true},
        {"where", "{where", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text + " / " + r.needle);
        EXPECT_EQ(icontains(r.text, r.needle), r.found);
        EXPECT_EQ(icontains(r.text.data(), r.text.size(), r.needle.c_str()), r.found);
    }
}

// Every text and needle of up to four characters over letters that differ
// in case, a digit and a punctuation mark, against a plain
// model: both folded to lower case, then an exact search.
TEST(text_primitives, icontains_agrees_with_a_search_of_the_lowered_texts)
{
    constexpr std::string_view alphabet = "aAbB1:";
    const auto lowered = [](std::string s) {
        for (auto& c : s) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return s;
    };
    std::vector<std::string> words{""};
    for (std::size_t begin = 0, length = 0; length < 4; ++length) {
        const auto end = words.size();
        for (std::size_t i = begin; i < end; ++i) {
            for (const char c : alphabet) {
                words.push_back(words[i] + c);
            }
        }
        begin = end;
    }
    std::vector<std::string> folded;
    for (const auto& word : words) {
        folded.push_back(lowered(word));
    }
    std::size_t found = 0;
    for (std::size_t t = 0; t < words.size(); ++t) {
        for (std::size_t n = 0; n < words.size(); ++n) {
            const auto& text = words[t];
            const auto& needle = words[n];
            const bool expected = folded[t].find(folded[n]) != std::string::npos;
            found += expected ? 1 : 0;
            if (icontains(text, needle) != expected) {
                ADD_FAILURE() << "'" << text << "' / '" << needle << "': expected " << expected;
            }
        }
    }
    // Both outcomes are well represented.
    EXPECT_GT(found, words.size());
    EXPECT_LT(found, words.size() * words.size() / 2);
}

TEST(text_primitives, keyword_at_needs_a_word_boundary_after)
{
    struct row {
        std::string text;
        std::size_t position;
        std::string keyword;
        bool found;
    };
    const row rows[] = {
        {"ORDER BY x", 6, "BY", true},  {"ORDER BYTES", 6, "BY", false}, {"a UNION", 2, "UNION", true},
        {"ORDER BY_X", 6, "BY", false}, {"order by x", 6, "BY", true},   {"ORDER B", 6, "BY", false},
        {"ORDER BY", 9, "BY", false},   {"x by(", 2, "by", true},        {"by1", 0, "by", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text + " @" + std::to_string(r.position));
        EXPECT_EQ(keyword_at(r.text, r.position, r.keyword), r.found);
    }
}

TEST(text_primitives, trim_drops_c_locale_whitespace_at_both_ends)
{
    EXPECT_EQ(trim("\t a b\n"), "a b");
    EXPECT_EQ(trim(" \v\f\r\n"), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("x"), "x");
}

TEST(text_primitives, split_top_level_keeps_nested_and_quoted_commas)
{
    using items = std::vector<std::string>;
    struct row {
        std::string text;
        items expected;
    };
    const row rows[] = {
        {"a, f(b, c), 'x,y', [d, e]", {"a", " f(b, c)", " 'x,y'", " [d, e]"}},
        {"a, b)", {}},
        {"(a, b", {}},
        {"", {""}},
        {"a,", {"a", ""}},
        {"'it''s, here', b", {"'it''s, here'", " b"}},
        {"\"a,b\"", {"\"a", "b\""}},
        {"'open, b", {"'open, b"}},
        {"f(']'), g", {"f(']')", " g"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(split_top_level(r.text), r.expected);
    }
}

} // namespace
