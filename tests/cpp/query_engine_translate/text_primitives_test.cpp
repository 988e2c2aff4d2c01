#include <gtest/gtest.h>

#include <string>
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
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text + " / " + r.needle);
        EXPECT_EQ(icontains(r.text, r.needle), r.found);
        EXPECT_EQ(icontains(r.text.data(), r.text.size(), r.needle.c_str()), r.found);
    }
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
