/*
 * Checks the processor feature flags against each other and against the instruction sets this test
 * was built for, which the running processor must have.
 */
#include "base/cpu_features.hpp"

#include <gtest/gtest.h>

namespace {

TEST(cpu_features_test, probe_is_stable_and_consistent)
{
    base::detect_cpu_features();
    const auto& flags = base::cpu_features();
    EXPECT_TRUE(flags.detected);
#if defined(__x86_64__)
    EXPECT_TRUE(flags.sse2);
#endif
    // AVX2 needs the AVX register state, which has_avx also requires.
    if (flags.avx2) {
        EXPECT_TRUE(base::has_avx());
    }
    if (flags.bmi1) {
        EXPECT_TRUE(flags.bmi);
    }
#if defined(__AVX2__)
    EXPECT_TRUE(flags.avx2);
#endif
#if defined(__POPCNT__)
    EXPECT_TRUE(flags.popcnt);
#endif
    // Repeated calls return the same object, so references to it can be kept.
    EXPECT_EQ(&flags, &base::cpu_features());
}

} // namespace
