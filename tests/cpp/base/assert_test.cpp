// Invariant checks: a kept invariant costs one evaluation and says nothing; a
// broken one aborts naming the line that broke it and what it required.
#include <source_location>
#include <string>

#include <gtest/gtest.h>

#include "base/assert.hpp"

namespace {

// Checks on behalf of its caller, as a lock's owner check does.
void expect_positive(int value, std::source_location where = std::source_location::current())
{
    base::check_invariant(value > 0, "a positive value was required", where);
}

TEST(invariant_checks, a_kept_invariant_evaluates_its_condition_once_and_goes_on)
{
    int evaluations = 0;
    MORVENIC_ASSERT(++evaluations == 1, "counted");
    EXPECT_EQ(evaluations, 1);
    expect_positive(3);
}

TEST(invariant_checks_death, a_broken_invariant_aborts_naming_its_line_what_and_condition)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int zero = 0;
    const auto line = std::to_string(__LINE__ + 1);
    EXPECT_DEATH(MORVENIC_ASSERT(zero > 0, "a count above zero"),
                 "morvenic: invariant failed at [^ ]*assert_test\\.cpp:" + line +
                     ": a count above zero \\(zero > 0\\)");
}

TEST(invariant_checks_death, a_check_made_for_a_caller_names_the_callers_line)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto line = std::to_string(__LINE__ + 1);
    EXPECT_DEATH(expect_positive(-1),
                 "invariant failed at [^ ]*assert_test\\.cpp:" + line + ": a positive value was required");
}

TEST(invariant_checks_death, debug_checks_run_only_where_the_build_turns_them_on)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int evaluations = 0;
#if defined(MORVENIC_CHECKS)
    EXPECT_DEATH(MORVENIC_DEBUG_ASSERT(++evaluations < 0, "never negative"), "never negative");
    MORVENIC_DEBUG_ASSERT(++evaluations == 1, "counted");
    EXPECT_EQ(evaluations, 1);
#else
    // Left out of the build: the condition is not even evaluated.
    MORVENIC_DEBUG_ASSERT(++evaluations < 0, "never negative");
    EXPECT_EQ(evaluations, 0);
#endif
}

} // namespace
