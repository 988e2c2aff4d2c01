// Where the test builds turn the hot-path checks on, nd::array stops a raw
// read past the bytes of a contiguous array or an inline value, instead of
// reading whatever lies behind them.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"

namespace {

TEST(array_index_checks, reads_inside_the_array_are_served)
{
    const auto a = nd::impl::make_vector_array(std::vector<std::int32_t>{10, 20, 30});
    EXPECT_EQ(a[2].value<std::int32_t>(0), 30);
    EXPECT_EQ(a.raw_u32(2), 30u);
    EXPECT_EQ(a.raw_u8(11), 0u); // the last byte of the last element
    const nd::array scalar(std::int32_t{7});
    EXPECT_EQ(scalar.raw_u32(0), 7u);
}

TEST(array_index_checks_death, reads_past_the_array_abort_where_checks_are_on)
{
#if !defined(MORVENIC_CHECKS)
    GTEST_SKIP() << "this build leaves the hot-path checks out";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto a = nd::impl::make_vector_array(std::vector<std::int32_t>{10, 20, 30});
    const nd::array scalar(std::int32_t{7});
    EXPECT_DEATH((void)a.raw_u32(3), "nd/values/array\\.cpp:[0-9]+: a raw element read past the array's bytes");
    EXPECT_DEATH((void)a.raw_u64(2), "a raw element read past the array's bytes");
    EXPECT_DEATH((void)scalar.raw_u32(1), "a raw element read past the array's bytes");
    EXPECT_DEATH((void)scalar.raw_u64(0), "a raw element read past the array's bytes");
#endif
}

} // namespace
