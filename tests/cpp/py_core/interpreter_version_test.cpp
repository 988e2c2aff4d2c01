/*
 * Checks which interpreter version strings are accepted for a module compiled for Python 3.11.
 * Each table row at the end pairs a string with its verdict, and the one test body compares the
 * returned message, or its absence, with that row.
 */
#include "py_core/interpreter_version.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

struct version_case {
    const char* version;
    bool accepted;
};

class interpreter_version_test : public ::testing::TestWithParam<version_case> {};

TEST_P(interpreter_version_test, accepts_only_the_compiled_series)
{
    const auto& c = GetParam();
    const auto mismatch = py_core::interpreter_version_mismatch(c.version);
    if (c.accepted) {
        // The dereference is evaluated only when the expectation fails, which is just when a
        // message exists.
        EXPECT_FALSE(mismatch.has_value()) << *mismatch;
    } else {
        ASSERT_TRUE(mismatch.has_value());
        EXPECT_EQ(*mismatch, std::string("Python version mismatch: module was compiled for Python 3.11, but the "
                                         "interpreter version is incompatible: ") +
                                 c.version + ".");
    }
}

// "3.110" starts with the same four characters as "3.11" and is still refused, so a plain prefix
// comparison would not pass.
INSTANTIATE_TEST_SUITE_P(versions, interpreter_version_test,
                         ::testing::Values(version_case{"3.11.4", true}, version_case{"3.11", true},
                                           version_case{"3.11.9 (main, Jan 1 2024) [GCC 12.2.0]", true},
                                           version_case{"3.11+", true}, version_case{"3.110", false},
                                           version_case{"3.12.1", false}, version_case{"3.1", false},
                                           version_case{"", false}, version_case{"2.11.0", false}),
                         [](const ::testing::TestParamInfo<version_case>& info) {
                             std::string name =
                                 std::to_string(info.index) + (info.param.accepted ? "_accepted_" : "_refused_");
                             // Test names may hold only letters, digits and underscores. "3.11.9
                             // (main, ..." stops at the space and becomes 2_accepted_3_11_9; the
                             // index keeps similar names apart.
                             for (const char* c = info.param.version; *c != '\0' && *c != ' '; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

} // namespace
