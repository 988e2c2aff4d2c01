#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

#include "sqx/exception.hpp"
#include "sqx/like_pattern.hpp"

namespace {

TEST(like_regex, keeps_the_dialect)
{
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"ab%", false, "ab.*"}, {"a?c", false, "a.c"}, {"a_c", false, "a_c"},
        {"a*b", false, "a.*b"}, {"AB%", true, "ab.*"}, {"[0-9]+", false, "[0-9]+"},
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

TEST(compile_like_pattern, refuses_a_malformed_pattern_with_its_text)
{
    for (const std::string pattern : {"a(b", "[z-a]", "x**("}) {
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
