/*
 * Checks that has_wildcard reports a * or ? at any position, and nothing else.
 */
#include <gtest/gtest.h>

#include <string>

#include "sqx/compile/wildcard.hpp"

namespace {

TEST(has_wildcard, finds_either_wildcard_anywhere)
{
    // The explicit length 3 keeps the * behind the null character, where a search stopping at the
    // null would miss it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"*", true},       {"a?", true},   {"?a", true},
        {"col*umn", true}, {"a.b", false}, {"", false},
        {"plain", false},  {"[x]", false}, {std::string("a\0*", 3), true},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(sqx::impl::has_wildcard(text), expected);
    }
}

} // namespace
