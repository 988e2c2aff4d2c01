/*
 * Checks value<T>(i), which reads one element and converts it to the requested type whatever the
 * stored dtype. The tests cover rounding to 16-bit floats, truncation and wrapping to integers,
 * truth for bool, and positions that run on across the rows of a dynamic array. Text has no
 * numeric reading and throws.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"

namespace {

// Builds a one-dimensional array. The count is taken before the list is moved away, since a
// moved-from list can no longer be relied on for its size.
template <typename T>
nd::array elements(std::vector<T> values)
{
    icm::vector<T> list(values.begin(), values.end());
    const auto count = static_cast<std::int64_t>(list.size());
    return nd::impl::make_vector_array_with_shape<T>(std::move(list), icm::shape{count});
}

TEST(typed_element_reads, sixteen_bit_targets_round_and_keep_nan_signs)
{
    const auto truth = nd::array(true);
    // float32 1.0 is 0x3F800000, and its upper half is the bfloat16 pattern expected here.
    EXPECT_EQ(truth.value<base::bfloat16>(0).bits(), 0x3F80);
    EXPECT_EQ(truth.value<base::half>(0).bits(), 0x3C00);
    EXPECT_EQ(nd::array(false).value<base::bfloat16>(0).bits(), 0x0000);

    // Cutting off the lower half would give 0xFFC1. The expected 0xFFC0 shows that the payload is
    // dropped and only the sign is kept.
    const float negative_nan = std::bit_cast<float>(0xFFC12345u);
    EXPECT_EQ(nd::array(negative_nan).value<base::bfloat16>(0).bits(), 0xFFC0);
    EXPECT_EQ(nd::array(std::numeric_limits<float>::quiet_NaN()).value<base::bfloat16>(0).bits(), 0x7FC0);
    // Ties go to the even upper half: 0x3F808000 sits halfway between
    // 0x3F80 and 0x3F81, 0x3F818000 between 0x3F81 and 0x3F82.
    EXPECT_EQ(nd::array(std::bit_cast<float>(0x3F808000u)).value<base::bfloat16>(0).bits(), 0x3F80);
    EXPECT_EQ(nd::array(std::bit_cast<float>(0x3F818000u)).value<base::bfloat16>(0).bits(), 0x3F82);
    // float64 is narrowed to float32 first.
    EXPECT_EQ(nd::array(1.0).value<base::half>(0).bits(), 0x3C00);
    // The largest finite float16 is 65504, far below 1e10.
    EXPECT_EQ(nd::array(1e10).value<base::half>(0).bits(), 0x7C00) << "overflow gives infinity";
}

TEST(typed_element_reads, floating_values_truncate_toward_zero)
{
    const auto floats = elements<float>({2.9f, -2.9f, 0.0f, -0.0f});
    EXPECT_EQ(floats.value<std::int32_t>(0), 2);
    EXPECT_EQ(floats.value<std::int32_t>(1), -2);
    // bool asks whether the value is nonzero and does not truncate it first; both zeros are false
    // and NaN is true.
    EXPECT_TRUE(floats.value<bool>(0));
    EXPECT_TRUE(floats.value<bool>(1));
    EXPECT_FALSE(floats.value<bool>(2));
    EXPECT_FALSE(floats.value<bool>(3));
    EXPECT_TRUE(nd::array(std::numeric_limits<double>::quiet_NaN()).value<bool>(0));

    const auto top = nd::array(std::numeric_limits<std::uint64_t>::max());
    // 2^64 - 1 needs 64 significant bits and a double has 53, so it rounds up to 2^64. Read as
    // int64, the same 64 one-bits are -1.
    EXPECT_EQ(top.value<double>(0), 1.8446744073709552e19);
    EXPECT_EQ(top.value<std::int64_t>(0), -1);
    const auto minus_one = nd::array(std::int8_t{-1});
    // The sign is extended before the cast: -1 becomes 65536 - 1 = 65535, not 255.
    EXPECT_EQ(minus_one.value<std::uint16_t>(0), 65535);
    EXPECT_EQ(minus_one.value<double>(0), -1.0);
}

TEST(typed_element_reads, int128_elements_read_their_whole_value)
{
    // The value needs both halves: the low 64 bits alone are 3, which is what the int64 read
    // gives. As a double, the 3 is lost to rounding and 2^100 remains.
    const __int128 big = (static_cast<__int128>(1) << 100) + 3;
    const auto wide = elements<__int128>({big, -5});
    EXPECT_EQ(wide.value<__int128>(0), big);
    EXPECT_EQ(wide.value<std::int64_t>(0), 3);
    EXPECT_TRUE(wide.value<bool>(0));
    EXPECT_EQ(wide.value<double>(0), std::ldexp(1.0, 100));
    EXPECT_EQ(wide.value<__int128>(1), -5);
    // Narrowing keeps the low 8 bits: 256 - 5 = 251.
    EXPECT_EQ(wide.value<std::uint8_t>(1), 251);
    EXPECT_EQ(wide.value<base::bfloat16>(1).to_float(), -5.0f);
}

// Positions count elements across the sub-arrays of a dynamic array.
TEST(typed_element_reads, dynamic_arrays_are_read_through_their_sub_arrays)
{
    // Row lengths 2, 3 and 1 put the row starts at positions 0, 2 and 5. Position 4 is therefore
    // index 4 - 2 = 2 of the second row, which holds 22.
    icm::vector<nd::array> rows;
    rows.push_back(elements<std::int32_t>({10, 11}));
    rows.push_back(elements<std::int32_t>({20, 21, 22}));
    rows.push_back(elements<std::int32_t>({30}));
    const auto ragged = nd::impl::make_dynamic_array(std::move(rows));
    ASSERT_TRUE(ragged.is_dynamic());
    const std::int32_t expected[] = {10, 11, 20, 21, 22, 30};
    for (std::uint64_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ragged.value<std::int32_t>(i), expected[i]) << i;
    }
    EXPECT_EQ(ragged.value<double>(4), 22.0);
}

TEST(typed_element_reads, text_is_not_numeric)
{
    try {
        (void)nd::make_string_array("a long enough text to live in a shared holder").value<std::int64_t>(0);
        ADD_FAILURE() << "a str element was read as a number";
    } catch (const nd::non_numeric_dtype& error) {
        EXPECT_STREQ(error.what(), "Dtype str is not numeric.");
    }
}

} // namespace
