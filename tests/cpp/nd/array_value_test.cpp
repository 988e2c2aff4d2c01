/*
 * Reads stored elements back through value<T> and checks the conversion between the stored dtype
 * and the requested type. A table lists, for one element per row, the result for eleven target
 * types, including values that wrap, truncate or fall out of range. Further tests cover 16-bit
 * floats and int128, dtypes without a numeric reading, flat indexing into shaped arrays, and
 * dictionaries stored as elements.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

namespace {

// One element read through every instance of value<T>.
struct reads {
    // The table fills this struct by position, so the field order here must match the order of the
    // initialisers there.
    bool b;
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
    std::int8_t i8;
    std::int16_t i16;
    std::int32_t i32;
    std::int64_t i64;
    float f32;
    double f64;
};

struct value_case {
    const char* what;
    // Holds a single element, which is why expect_reads always asks for index 0.
    nd::array element;
    reads expected;
};

void expect_reads(const value_case& c)
{
    SCOPED_TRACE(c.what);
    const auto& a = c.element;
    const auto& e = c.expected;
    EXPECT_EQ(a.value<bool>(0), e.b);
    EXPECT_EQ(a.value<std::uint8_t>(0), e.u8);
    EXPECT_EQ(a.value<std::uint16_t>(0), e.u16);
    EXPECT_EQ(a.value<std::uint32_t>(0), e.u32);
    EXPECT_EQ(a.value<std::uint64_t>(0), e.u64);
    EXPECT_EQ(a.value<std::int8_t>(0), e.i8);
    EXPECT_EQ(a.value<std::int16_t>(0), e.i16);
    EXPECT_EQ(a.value<std::int32_t>(0), e.i32);
    EXPECT_EQ(a.value<std::int64_t>(0), e.i64);
    // Exact equality works because the table states the expected value as already rounded to
    // float.
    EXPECT_EQ(a.value<float>(0), e.f32);
    EXPECT_EQ(a.value<double>(0), e.f64);
}

TEST(array_value, conversions_per_dtype)
{
    // This is 2^63, one more than the largest int64, and a double represents it exactly.
    constexpr double two_63 = 9223372036854775808.0;
    // Integers keep their low bits: 70000 - 65536 = 4464 as uint16, and -300 + 512 = 212 as uint8,
    // which read as int8 is 212 - 256 = -44. Floating-point values lose their fraction first, so
    // 300.5 becomes 300 and then 300 - 256 = 44 as uint8. The bool column tests the original value
    // against zero, so -0.5 is true although its integer reads are 0.
    const value_case cases[] = {
        {"bool true", nd::array(true), {true, 1, 1, 1, 1, 1, 1, 1, 1, 1.0f, 1.0}},
        {"uint8 254", nd::array(std::uint8_t{254}), {true, 254, 254, 254, 254, -2, 254, 254, 254, 254.0f, 254.0}},
        {"int8 -2",
         nd::array(std::int8_t{-2}),
         {true, 254, 65534, 4294967294u, 18446744073709551614ull, -2, -2, -2, -2, -2.0f, -2.0}},
        {"int8 -1",
         nd::array(std::int8_t{-1}),
         {true, 255, 65535, 4294967295u, 18446744073709551615ull, -1, -1, -1, -1, -1.0f, -1.0}},
        {"uint16 65535",
         nd::array(std::uint16_t{65535}),
         {true, 255, 65535, 65535, 65535, -1, -1, 65535, 65535, 65535.0f, 65535.0}},
        {"int16 -300",
         nd::array(std::int16_t{-300}),
         {true, 212, 65236, 4294966996u, 18446744073709551316ull, -44, -300, -300, -300, -300.0f, -300.0}},
        {"uint32 70000",
         nd::array(std::uint32_t{70000}),
         {true, 112, 4464, 70000, 70000, 112, 4464, 70000, 70000, 70000.0f, 70000.0}},
        {"int32 -7",
         nd::array(std::int32_t{-7}),
         {true, 249, 65529, 4294967289u, 18446744073709551609ull, -7, -7, -7, -7, -7.0f, -7.0}},
        {"int64 2^32+5",
         nd::array(std::int64_t{4294967301}),
         {true, 5, 5, 5, 4294967301ull, 5, 5, 5, 4294967301, 4294967301.0f, 4294967301.0}},
        {"uint64 2^64-1",
         nd::array(std::numeric_limits<std::uint64_t>::max()),
         {true, 255, 65535, 4294967295u, 18446744073709551615ull, -1, -1, -1, -1, 18446744073709551615.0f,
          18446744073709551615.0}},
        {"float32 300.5", nd::array(300.5f), {true, 44, 300, 300, 300, 44, 300, 300, 300, 300.5f, 300.5}},
        {"float32 -0.5", nd::array(-0.5f), {true, 0, 0, 0, 0, 0, 0, 0, 0, -0.5f, -0.5}},
        {"float64 -7.9",
         nd::array(-7.9),
         {true, 249, 65529, 4294967289u, 18446744073709551609ull, -7, -7, -7, -7, static_cast<float>(-7.9), -7.9}},
        {"float64 2^63",
         nd::array(two_63),
         // Out of the intermediate's range: its minimum, then cut.
         {true, 0, 0, 0, 9223372036854775808ull, 0, 0, std::numeric_limits<std::int32_t>::min(),
          std::numeric_limits<std::int64_t>::min(), static_cast<float>(two_63), two_63}},
        {"float64 0", nd::array(0.0), {false, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f, 0.0}},
        {"bfloat16 1.5", nd::array(base::bfloat16(1.5f)), {true, 1, 1, 1, 1, 1, 1, 1, 1, 1.5f, 1.5}},
        {"float16 -2.75",
         nd::array(base::half(-2.75f)),
         {true, 254, 65534, 4294967294u, 18446744073709551614ull, -2, -2, -2, -2, -2.75f, -2.75}},
        {"int128 5", nd::array(static_cast<__int128>(5)), {true, 5, 5, 5, 5, 5, 5, 5, 5, 5.0f, 5.0}},
    };
    for (const auto& c : cases) {
        expect_reads(c);
    }

    // NaN is true as a bool and reads as the intermediate's minimum through
    // the integer types.
    const nd::array nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(nan.value<bool>(0));
    EXPECT_TRUE(std::isnan(nan.value<float>(0)));
    // The int64 minimum reinterpreted as unsigned is 2^63.
    EXPECT_EQ(nan.value<std::uint64_t>(0), 9223372036854775808ull);
    // An int32 read uses a 32-bit intermediate. Going through the int64 minimum and keeping its
    // low 32 bits would give 0 instead.
    EXPECT_EQ(nan.value<std::int32_t>(0), std::numeric_limits<std::int32_t>::min());
}

TEST(array_value, sixteen_bit_float_and_wide_targets)
{
    const nd::array half(base::half(0.5f));
    // Compares bit patterns, so reading a half as a half must not change any bit.
    EXPECT_EQ(half.value<base::half>(0).bits(), base::half(0.5f).bits());
    // 0.5 is a power of two and therefore exact in both 16-bit formats.
    EXPECT_EQ(half.value<base::bfloat16>(0).to_float(), 0.5f);
    EXPECT_EQ(nd::array(std::int32_t{-3}).value<base::half>(0).to_float(), -3.0f);
    EXPECT_EQ(nd::array(std::int64_t{-3}).value<__int128>(0), static_cast<__int128>(-3));
    // The fraction is dropped towards zero, giving -2 and not -3.
    EXPECT_EQ(nd::array(-2.5).value<__int128>(0), static_cast<__int128>(-2));
    // The low 64 bits of this number are all zero, so a read that passed through a 64-bit integer
    // would return 0.
    EXPECT_EQ(nd::array(-(static_cast<__int128>(7) << 90)).value<__int128>(0), -(static_cast<__int128>(7) << 90));
}

TEST(array_value, non_numeric_and_unknown_dtypes_throw)
{
    const auto text = nd::array::inline_value(nd::dtype::str, "abc");
    // The text holds three bytes, yet a numeric read is refused by dtype before they are
    // interpreted.
    try {
        (void)text.value<float>(0);
        ADD_FAILURE();
    } catch (const nd::non_numeric_dtype& e) {
        EXPECT_STREQ(e.what(), "Dtype str is not numeric.");
    }
    EXPECT_THROW((void)nd::array::inline_value(nd::dtype::bytes, "ab").value<std::uint8_t>(0), nd::non_numeric_dtype);
    EXPECT_THROW((void)nd::array::inline_value(nd::dtype::object, "ab").value<int>(0), nd::non_numeric_dtype);
    try {
        (void)nd::array::inline_value(nd::dtype::unknown, "ab").value<std::uint32_t>(0);
        // Reached when nothing was thrown; an exception of another type would escape the handler
        // and fail the test as well.
        ADD_FAILURE();
    } catch (const nd::unknown_dtype& e) {
        EXPECT_STREQ(e.what(), "Dtype is unknown.");
    }
}

TEST(array_value, elements_of_a_contiguous_array)
{
    icm::vector<std::int16_t> values{-1, 2, -3, 4, -5, 6};
    // The values stay in flat row-major order, so the loop below indexes across both rows.
    const auto a = nd::impl::make_vector_array_with_shape(std::move(values), icm::shape{2, 3});
    const std::int64_t expected[] = {-1, 2, -3, 4, -5, 6};
    for (std::uint64_t i = 0; i < 6; ++i) {
        EXPECT_EQ(a.value<std::int64_t>(i), expected[i]);
    }
    // Flat index 4 is row 1, column 1, which holds -5; as uint16 that is 65536 - 5 = 65531.
    EXPECT_EQ(a.value<std::uint16_t>(4), 65531);
}

TEST(array_value, dictionaries_of_a_contiguous_object_array)
{
    icm::vector<nd::dict> dicts;
    for (int k = 0; k < 3; ++k) {
        nd::dict::byte_ordered_map m;
        // Gives each dictionary one distinct key, k0 to k2, with its number as the value.
        m.emplace("k" + std::to_string(k), nd::array(k));
        dicts.emplace_back(std::move(m));
    }
    // Holder addresses are taken before the vector is moved away. Finding the same addresses later
    // shows that the array passes on the original dictionaries instead of rebuilding them.
    const nd::dict::holder_* holders[] = {dicts[0].holder(), dicts[1].holder(), dicts[2].holder()};
    const auto a = nd::impl::make_vector_array_with_shape(std::move(dicts), icm::shape{3});
    EXPECT_EQ(a.dtype(), nd::dtype::object);
    for (std::uint64_t i = 0; i < 3; ++i) {
        const auto d = a.value<nd::dict>(i);
        EXPECT_EQ(d.holder(), holders[i]);
        // Element i handed out as a sub-array still reads as that dictionary.
        EXPECT_EQ(a[i].value<nd::dict>(0).holder(), holders[i]);
    }
    // Three dictionaries make 2 the last valid index.
    EXPECT_THROW((void)a.value<nd::dict>(3), nd::index_out_of_bounds);

    // Contiguous arrays of other dtypes hold no dictionary handles.
    icm::vector<float> floats{1.0f, 2.0f, 3.0f, 4.0f};
    const auto numbers = nd::impl::make_vector_array_with_shape(std::move(floats), icm::shape{4});
    // The dtype has to be checked before the element is treated as a handle; otherwise the float
    // bytes would be taken for one.
    EXPECT_THROW((void)numbers.value<nd::dict>(0), nd::invalid_operation);
    EXPECT_THROW((void)nd::array(1.0).value<nd::dict>(0), nd::invalid_operation);
}

} // namespace
