#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/glob.hpp"

namespace {

TEST(glob, rewrites_wildcards_and_keeps_everything_else)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a*", "a.*"}, {"?x?", ".x."}, {"**", ".*.*"}, {"a.b[0-9]", "a.b[0-9]"}, {"", ""},
    };
    for (const auto& [pattern, expected] : cases) {
        SCOPED_TRACE(pattern);
        std::string text = pattern;
        base::glob_to_regex(text);
        EXPECT_EQ(text, expected);
    }
}

TEST(glob, matches_names_by_pattern)
{
    const std::vector<std::string> names = {"a", "ab", "abc", "", "ABC", "axc", "a.c", "b1", "b22"};
    struct match_case {
        std::string pattern;
        std::vector<std::int32_t> positions;
    };
    const std::vector<match_case> cases = {
        {"*", {0, 1, 2, 3, 4, 5, 6, 7, 8}}, // the empty name too
        {"a?", {1}},                        // exactly one more character
        {"a*", {0, 1, 2, 5, 6}},            // the bare prefix too
        {"a.c", {2, 5, 6}},                 // a dot matches any character
        {"abc", {2}},                       // case-sensitive and whole-name
        {"b?*", {7, 8}},
        {"b[0-9]", {7}}, // regular-expression syntax stays
        {"(", {}},       // not a regular expression
        {"", {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto found = base::glob_match_indices(names, c.pattern);
        EXPECT_EQ(std::vector<std::int32_t>(found.begin(), found.end()), c.positions);
    }
}

} // namespace
