/*
 * Checks how LIKE patterns become regular expressions, first as generated text and then by
 * matching with RE2. The pattern characters % and * stand for any run and ? for one character,
 * while the underscore is an ordinary character. The matching tests use FullMatch, so a pattern
 * has to cover the whole text. The last test covers patterns that cannot be compiled because their
 * bytes are not UTF-8.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <tuple>
#include <vector>

#include "sqx/compile/exception.hpp"
#include "sqx/compile/like_pattern.hpp"

namespace {

TEST(like_regex, keeps_the_wildcards_and_escapes_every_other_character)
{
    // The bool asks for case-insensitive matching, which lowers the pattern itself: "AB%" becomes
    // "ab.*". Bytes of a UTF-8 character pass through unescaped, while the space after them gains
    // a backslash. The NUL case needs an explicit length of 3, since a plain literal would end at
    // "a"; its NUL is written out as \x00.
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"ab%", false, "ab.*"},
        {"a?c", false, "a.c"},
        {"a_c", false, "a_c"},
        {"a*b", false, "a.*b"},
        {"AB%", true, "ab.*"},
        {"[0-9]+", false, "\\[0\\-9\\]\\+"},
        {"a.c|d", false, "a\\.c\\|d"},
        {"(\\d)$^", false, "\\(\\\\d\\)\\$\\^"},
        {"caf\xc3\xa9 %", false, "caf\xc3\xa9\\ .*"},
        {std::string("a\0b", 3), false, "a\\x00b"},
    };
    for (const auto& [pattern, ci, expected] : cases) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(sqx::impl::like_regex(pattern, ci), expected);
    }
}

TEST(compile_like_pattern, matches_whole_texts)
{
    const auto p = sqx::impl::compile_like_pattern("ab%", false);
    EXPECT_TRUE(re2::RE2::FullMatch("abc", *p));
    EXPECT_FALSE(re2::RE2::FullMatch("xabc", *p));
    const auto underscore = sqx::impl::compile_like_pattern("a_c", false);
    EXPECT_TRUE(re2::RE2::FullMatch("a_c", *underscore));
    EXPECT_FALSE(re2::RE2::FullMatch("abc", *underscore));
}

TEST(compile_like_pattern, matches_the_operators_of_the_expression_syntax_as_themselves)
{
    // Most operators get a pair of texts: the literal one must match and the one a live operator
    // would accept must not, as with "a+c" against "aac". "a(c" and "[z-a]" would not even compile
    // unescaped.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"a.c", "a.c", true},   {"a.c", "abc", false}, {"a+c", "a+c", true},   {"a+c", "aac", false},
        {"a|b", "a|b", true},   {"a|b", "a", false},   {"a(c", "a(c", true},   {"[z-a]", "[z-a]", true},
        {"\\d%", "\\d1", true}, {"\\d%", "1", false},  {"x{2}", "x{2}", true}, {"x{2}", "xx", false},
        {"%.%", "a.b", true},   {"%.%", "ab", false},  {"a?c", "a+c", true},   {"x**(", "xyz(", true},
        {"^a$", "^a$", true},   {"^a$", "a", false},   {"a_c", "a_c", true},   {"a_c", "abc", false},
    };
    for (const auto& [pattern, text, matches] : cases) {
        SCOPED_TRACE(pattern + " against " + text);
        EXPECT_EQ(re2::RE2::FullMatch(text, *sqx::impl::compile_like_pattern(pattern, false)), matches);
    }
}

TEST(compile_like_pattern, refuses_a_pattern_that_is_no_utf8_text_with_its_text)
{
    // The first literal is split because "\xffb" would be read as one longer hex escape. In the
    // second, \xc3 opens a two-byte character, but % cannot continue it.
    for (const std::string pattern : {"a\xff"
                                      "b",
                                      "\xc3%"}) {
        SCOPED_TRACE(pattern);
        try {
            sqx::impl::compile_like_pattern(pattern, false);
            ADD_FAILURE() << "no error";
        } catch (const sqx::parser_error& e) {
            EXPECT_NE(std::string(e.what()).find("Like pattern '" + pattern + "' is not valid"), std::string::npos)
                << e.what();
        }
    }
}

} // namespace
