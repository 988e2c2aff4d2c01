/*
 * Checks the query engine's text helpers against small literal inputs with exact expected results.
 * The table loops name their input with SCOPED_TRACE, and EXPECT checks let the remaining cases
 * run after a mismatch. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query_engine/text_primitives.hpp"

namespace {

TEST(text_primitives, icontains_ignores_ascii_case)
{
    struct icase {
        std::string text;
        const char* needle;
        bool found;
    };
    const icase cases[] = {
        {"SELECT * FROM t WHERE x", "where", true},
        {"WHER", "where", false},
        {"", "", true},
        {"", "x", false},
        {"abc", "", true},
        {"xxWhErE", "WHERE", true},
        // A partial match that fails restarts one byte later.
        {"aab", "ab", true},
        {"SELECT ::FLOAT", "::float", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.needle);
        EXPECT_EQ(query_engine::icontains(c.text, c.needle), c.found);
        EXPECT_EQ(query_engine::icontains(c.text.data(), c.text.size(), c.needle), c.found);
    }
}

// A letter or underscore right after the keyword rejects the match; a space, `(` or the end of the
// text accepts it. Position 100 lies past an 8-byte text and must give false.
TEST(text_primitives, keyword_at_ends_at_a_word_boundary)
{
    struct kcase {
        std::string text;
        std::size_t position;
        const char* keyword;
        bool found;
    };
    const kcase cases[] = {
        {"ORDER BY x", 6, "BY", true},   {"ORDER by x", 6, "BY", true},  {"ORDER BYTES", 6, "BY", false},
        {"a UNION", 2, "UNION", true},   {"ORDER BY_X", 6, "BY", false}, {"ORDER BY", 7, "BY", false},
        {"ORDER BY", 100, "BY", false},  {"x BY(", 2, "BY", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " @" + std::to_string(c.position));
        EXPECT_EQ(query_engine::keyword_at(c.text.data(), c.text.size(), c.position, c.keyword), c.found);
    }
}

TEST(text_primitives, trim_drops_outer_white_space_only)
{
    EXPECT_EQ(query_engine::trim("\t a b\n"), "a b");
    EXPECT_EQ(query_engine::trim(" \r\v\f "), "");
    EXPECT_EQ(query_engine::trim(""), "");
    EXPECT_EQ(query_engine::trim("x"), "x");
}

// Pieces keep their outer spaces. Braces do not nest, so "{a, b}" is cut in two, unlike round and
// square brackets. Unbalanced round brackets give an empty list, which is distinct from the single
// empty piece that empty text gives.
TEST(text_primitives, split_top_level_cuts_at_outer_commas)
{
    using list = std::vector<std::string>;
    struct scase {
        std::string text;
        list items;
    };
    const scase cases[] = {
        {"a, f(b, c), 'x,y', [d, e]", {"a", " f(b, c)", " 'x,y'", " [d, e]"}},
        {"", {""}},
        {"a,", {"a", ""}},
        {"a, b)", {}},
        {"(a, b", {}},
        {"'it''s, here', z", {"'it''s, here'", " z"}},
        // An unterminated quote runs to the end.
        {"a, 'b, c", {"a", " 'b, c"}},
        {"{a, b}", {"{a", " b}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(query_engine::split_top_level(c.text), c.items);
    }
}

} // namespace
