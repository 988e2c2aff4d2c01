/*
 * Checks numeric casts twice over: against a table of written bit patterns, and against a second
 * implementation of the conversion rules run on every ordered pair of numeric dtypes. Results are
 * compared as zero-extended 128-bit patterns printed in hex, so the sign of a zero or a NaN counts
 * and int128 is seen whole. Each converted element is reached both through the bytes nd::eval
 * stores and through an element read, and the two must agree even where the rules leave the value
 * open. The last test pins which casts are refused, and with what message.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "base/f16.hpp"

#include "eval_test_support.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/values/eval.hpp"

namespace {

using nd::dtype;
using nd::testing::make;
using u128 = unsigned __int128;

// The stored bits of element i of a contiguous array, zero-extended.
u128 stored_bits(const nd::array& a, std::uint64_t i)
{
    // The offset i * width holds only when elements lie next to each other, which is why the tests
    // pass the evaluated array here and never the lazy cast.
    const std::size_t width = nd::dtype_size(a.dtype());
    const auto bytes = a.data();
    u128 bits = 0;
    // Filling the lowest addresses of a zeroed 16-byte integer makes the element its low bits on a
    // little-endian machine. A width above 16 would write past it.
    std::memcpy(&bits, bytes.data() + i * width, width);
    return bits;
}

// The bits of a value of element type T, zero-extended.
template <typename T>
u128 bits_of(T v)
{
    u128 bits = 0;
    std::memcpy(&bits, &v, sizeof(T));
    return bits;
}

// Element i of `a` read with value<T> for T the element type of `d`.
u128 value_bits(const nd::array& a, dtype d, std::uint64_t i)
{
    // The dtype `d` is the type to read as and may differ from a.dtype(): the pair test passes the
    // uncast source with the target's dtype, so the read itself has to convert.
    return nd::visit_dtype(d, [&](auto tag) -> u128 {
        using T = typename decltype(tag)::type;
        // The lambda is instantiated for every dtype the visitor knows, so the types without a
        // numeric pattern need a branch that compiles. Reaching it at run time fails the test
        // rather than passing off 0 as a value.
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, nd::dict> ||
                      std::is_same_v<T, std::span<const std::uint8_t>>) {
            ADD_FAILURE() << "not numeric";
            return 0;
        } else {
            return bits_of<T>(a.value<T>(i));
        }
    });
}

std::string hex(u128 v)
{
    // Two halves of 16 digits and the terminator take 33 of the 40 characters. The value is split
    // because printf has no conversion for 128-bit integers.
    char text[40];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(v >> 64),
                  static_cast<unsigned long long>(v));
    return text;
}

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr u128 all_ones_128 = ~u128{0};

// One entry of `bits` per source element, each the target's own width zero-extended: int8 -56 is
// written 0xC8, not as a sign-extended number.
struct cast_case {
    const char* name;
    nd::array source;
    dtype target;
    std::vector<u128> bits;
};

TEST(cast_table, converts_each_pair_by_its_rule)
{
    // Some rows traced: 300 to uint8 is 300 - 256 = 44, and -2.7 truncates to -2, whose low byte
    // is 254. NaN to uint8 is 0, the low byte of the int32 minimum 0x80000000. The double
    // 1.0004882821813226 lies just above 1 + 2^-11; float32 rounds it to exactly that, a tie
    // between two float16 values, and the tie goes to the even one, 1.0 (0x3C00). One direct
    // rounding would give 0x3C01.
    const std::vector<cast_case> cases = {
        {"float_to_uint8_keeps_low_bits_of_32_bit_truncation",
         make<float>({300.f, -1.f, 2.7f, -2.7f, nan_f}, {5}),
         dtype::uint8,
         {44, 255, 2, 254, 0}},
        {"float_to_int32_nan_and_overflow_give_minimum",
         make<float>({nan_f, 3.0e9f, -2.9f}, {3}),
         dtype::int32,
         {0x80000000u, 0x80000000u, 0xFFFFFFFEu}},
        {"float_to_int16_wraps", make<float>({70000.f}, {1}), dtype::int16, {4464}},
        {"float_to_uint32_through_64_bits",
         make<float>({5.0e9f, -1.f}, {2}),
         dtype::uint32,
         {5000000000ull - 4294967296ull, 4294967295u}},
        {"float_to_uint64_by_the_2_63_rule",
         make<float>({-1.f, nan_f, 0x1p63f, 0x1p64f, 1.5f}, {5}),
         dtype::uint64,
         {0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x8000000000000000ull, 0, 1}},
        {"double_to_int64_out_of_range",
         make<double>({1e30, -7.9}, {2}),
         dtype::int64,
         {0x8000000000000000ull, static_cast<std::uint64_t>(-7)}},
        {"int32_to_int8_wraps", make<std::int32_t>({200, -129}, {2}), dtype::int8, {0xC8, 0x7F}},
        {"int8_to_uint16_sign_extends", make<std::int8_t>({-1}, {1}), dtype::uint16, {65535}},
        {"int64_to_int128_sign_extends", make<std::int64_t>({-1, 7}, {2}), dtype::int128, {all_ones_128, 7}},
        {"uint64_to_int128_zero_extends",
         make<std::uint64_t>({0xFFFFFFFFFFFFFFFFull}, {1}),
         dtype::int128,
         {0xFFFFFFFFFFFFFFFFull}},
        {"int128_to_uint8_keeps_low_bits",
         make<__int128>({(static_cast<__int128>(1) << 70) + 5, -1}, {2}),
         dtype::uint8,
         {5, 255}},
        {"int128_to_double_reads_all_16_bytes",
         make<__int128>({static_cast<__int128>(1) << 70}, {1}),
         dtype::float64,
         {bits_of(std::ldexp(1.0, 70))}},
        {"int128_to_bool_tests_every_bit",
         make<__int128>({static_cast<__int128>(1) << 100, 0}, {2}),
         dtype::boolean,
         {1, 0}},
        {"float_to_bool", make<float>({nan_f, -0.f, 0.25f}, {3}), dtype::boolean, {1, 0, 1}},
        {"bool_to_float16", make<bool>({true, false}, {2}), dtype::float16, {0x3C00, 0}},
        {"bool_to_bfloat16", make<bool>({true}, {1}), dtype::bfloat16, {0x3F80}},
        {"float_to_float16_rounding",
         make<float>({65504.f, 65520.f, 3e-8f, 1e-8f, nan_f, -nan_f}, {6}),
         dtype::float16,
         {0x7BFF, 0x7C00, 0x0001, 0x0000, 0x7E00, 0xFE00}},
        {"float_to_bfloat16_rounding",
         make<float>({1.f, std::numeric_limits<float>::max(), -nan_f}, {3}),
         dtype::bfloat16,
         {0x3F80, 0x7F80, 0xFFC0}},
        {"int32_to_bfloat16_through_float32", make<std::int32_t>({16777217}, {1}), dtype::bfloat16, {0x4B80}},
        {"double_to_float16_rounds_twice", make<double>({1.0004882821813226}, {1}), dtype::float16, {0x3C00}},
        {"double_to_float32_overflows_to_infinity",
         make<double>({1e300, -1e300}, {2}),
         dtype::float32,
         {0x7F800000u, 0xFF800000u}},
        {"float16_to_int64_widens_then_truncates",
         make<base::half>({base::half(-2.5f), base::half(65504.f)}, {2}),
         dtype::int64,
         {static_cast<std::uint64_t>(-2), 65504}},
        {"float16_to_bfloat16", make<base::half>({base::half(1.f)}, {1}), dtype::bfloat16, {0x3F80}},
        {"bfloat16_to_uint8", make<base::bfloat16>({base::bfloat16(300.f)}, {1}), dtype::uint8, {44}},
        {"uint64_to_float_as_unsigned",
         make<std::uint64_t>({0xFFFFFFFFFFFFFFFFull}, {1}),
         dtype::float32,
         {0x5F800000u}},
        {"cast_of_cast_goes_through_float32",
         nd::cast(make<std::int32_t>({16777217}, {1}), dtype::float32),
         dtype::float64,
         {bits_of(16777216.0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array lazy = nd::cast(c.source, c.target);
        ASSERT_EQ(lazy.dtype(), c.target);
        const nd::array e = nd::eval(lazy);
        ASSERT_EQ(e.dtype(), c.target);
        // An assertion, not an expectation: the loop below takes its bound from the table, so a
        // shorter result must end the test before it is read past its end.
        ASSERT_EQ(e.volume(), c.bits.size());
        for (std::uint64_t i = 0; i < c.bits.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(hex(stored_bits(e, i)), hex(c.bits[i])) << "eval";
            EXPECT_EQ(hex(value_bits(lazy, c.target, i)), hex(c.bits[i])) << "element read";
        }
    }
}

// The conversion rules of an element, written from their definitions: the
// expected side of every ordered pair. `fixed` is cleared for a floating
// value outside the integer target's range (or a NaN), whose result the
// rules leave open.
template <typename T>
constexpr bool is_f16 = std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>;
// __int128 is named on its own because std::is_integral_v can be false for it, depending on the
// language mode. bool is left out since it converts by rules of its own.
template <typename T>
constexpr bool is_integer = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, __int128>;

// A floating value truncated toward zero to the integer To, through the
// width the rules read it in; `fixed` false outside that width's range.
template <typename To>
To truncated(double x, bool& fixed)
{
    // Truncating before the range check lets -2147483648.5 count as -2^31, which is in range. NaN
    // fails both comparisons of a check and so always clears `fixed`.
    const double t = std::trunc(x);
    constexpr double two_31 = 2147483648.0;
    constexpr double two_63 = 9223372036854775808.0;
    // The range tested is that of int32, not of To: 70000 to int16 is fixed, and keeps the low 16
    // bits, 70000 - 65536 = 4464.
    if constexpr (sizeof(To) <= 2 || std::is_same_v<To, std::int32_t>) {
        fixed = t >= -two_31 && t < two_31;
        return fixed ? static_cast<To>(static_cast<std::int32_t>(t)) : To{};
    } else if constexpr (std::is_same_v<To, std::uint32_t> || std::is_same_v<To, std::int64_t>) {
        // uint32 is read through int64, so 5e9 gives 5000000000 - 4294967296 = 705032704 and -1
        // gives 4294967295.
        fixed = t >= -two_63 && t < two_63;
        return fixed ? static_cast<To>(static_cast<std::int64_t>(t)) : To{};
    } else if constexpr (std::is_same_v<To, std::uint64_t>) {
        // Negative values down to -2^63 are fixed too and wrap, so -1 becomes 2^64 - 1.
        fixed = t >= -two_63 && t < 2 * two_63;
        if (!fixed) {
            return To{};
        }
        // The upper half does not fit int64, so 2^63 is taken off as a double, which is exact
        // here, and added back as an integer: 0x1.8p63 becomes 2^62 + 2^63.
        if (t >= two_63) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(t - two_63)) + (std::uint64_t{1} << 63);
        }
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
    } else {
        // Only __int128 is left here. The bound is symmetric, so -2^127 itself is treated as open,
        // as are infinities and NaN.
        fixed = std::fabs(t) < std::ldexp(1.0, 127);
        return fixed ? static_cast<To>(t) : To{};
    }
}

// To's value of the element x, rule by rule (the first that applies wins).
template <typename To, typename From>
To by_the_rules(From x, bool& fixed)
{
    // Set on entry, so a caller need not reset it; only truncated() clears it, also when reached
    // through the float16 recursion.
    fixed = true;
    // Identity has to come first: a float16 or bfloat16 cast to itself keeps its bits instead of
    // going through float32.
    if constexpr (std::is_same_v<From, To>) {
        return x;
    } else if constexpr (is_f16<From>) {
        // Exactly a float32, then converted as one.
        return by_the_rules<To>(static_cast<float>(x), fixed);
    } else if constexpr (std::is_same_v<To, bool>) {
        // NaN is unequal to zero and gives true, while -0.0 equals zero and gives false. An
        // __int128 is compared whole, so 2^100 is true.
        return x != From{};
    } else if constexpr (std::is_same_v<From, bool>) {
        if constexpr (is_f16<To>) {
            return To(x ? 1.0f : 0.0f);
        } else {
            return static_cast<To>(x ? 1 : 0);
        }
    } else if constexpr (is_f16<To>) {
        // Through float32: a float64 rounds twice.
        return To(static_cast<float>(x));
    } else if constexpr (is_integer<From> || std::is_floating_point_v<To>) {
        // Integer targets wrap or sign-extend: 200 to int8 is -56, and int8 -1 to uint16 is 65535.
        // Floating targets round, so 16777217 becomes 16777216 in float32.
        return static_cast<To>(x);
    } else {
        // Only float32 and float64 to an integer remain. Widening float32 to double is exact, so
        // one truncation routine serves both.
        return truncated<To>(static_cast<double>(x), fixed);
    }
}

// Written values of T: the type's edges, zero, signs, fractions and, for
// floating types, values no integer target holds, infinities and NaN.
template <typename T>
std::vector<T> written_values()
{
    if constexpr (std::is_same_v<T, bool>) {
        return {false, true};
    } else if constexpr (std::is_same_v<T, __int128>) {
        // 2^80 and -(3 * 2^66) have 64 zero low bits, so a conversion that read only the lower
        // half would see 0.
        return {static_cast<__int128>(1) << 80,       -(static_cast<__int128>(3) << 66), -5, 300, 0,
                (static_cast<__int128>(1) << 100) + 1};
    } else if constexpr (is_integer<T>) {
        const std::int64_t wide[] = {0,
                                     1,
                                     -1,
                                     2,
                                     -3,
                                     127,
                                     -128,
                                     200,
                                     300,
                                     -70000,
                                     65535,
                                     5000000000LL,
                                     std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max()};
        std::vector<T> out;
        for (const std::int64_t v : wide) {
            // Values too wide for T wrap into it, so 300 is stored as 44 in int8. The repeats this
            // makes are harmless.
            out.push_back(static_cast<T>(v));
        }
        // Wrapping the list never yields the maximum of int16 or int32, because the int64 maximum
        // becomes -1 in both.
        out.push_back(std::numeric_limits<T>::max());
        return out;
    } else {
        // 3.99 tells truncation from rounding. Values beyond a narrow type's range become
        // infinities when stored: 65520 in float16, 1e300 in float32.
        const double wide[] = {0.0,
                               1.0,
                               -1.0,
                               2.7,
                               -2.7,
                               3.99,
                               300.5,
                               -70000.0,
                               65520.0,
                               5.0e9,
                               -3.0e19,
                               0x1.8p63,
                               1e300,
                               -0.0,
                               1e-8,
                               3.140625,
                               std::numeric_limits<double>::infinity(),
                               std::nan("")};
        std::vector<T> out;
        for (const double v : wide) {
            if constexpr (is_f16<T>) {
                out.push_back(T(static_cast<float>(v)));
            } else {
                out.push_back(static_cast<T>(v));
            }
        }
        return out;
    }
}

template <typename T>
nd::array stored(const std::vector<T>& values)
{
    icm::vector<T> v(values.begin(), values.end());
    // The length has to be taken before the vector is moved into the array.
    const auto n = static_cast<std::int64_t>(v.size());
    return nd::impl::make_vector_array_with_shape<T>(std::move(v), icm::shape{n});
}

// Evaluation, element reads of the stored array and element reads of the
// lazy cast give each element as the rules convert the value written; every
// ordered pair of numeric dtypes, int128 elements read whole.
TEST(cast_table, every_pair_converts_the_values_written_by_the_rules)
{
    // Fourteen dtypes, so 196 ordered pairs, each dtype to itself included.
    const std::vector<dtype> numeric = {dtype::boolean, dtype::uint8,   dtype::uint16,  dtype::uint32,  dtype::uint64,
                                        dtype::int8,    dtype::int16,   dtype::int32,   dtype::int64,   dtype::int128,
                                        dtype::float32, dtype::float64, dtype::float16, dtype::bfloat16};
    for (dtype from : numeric) {
        nd::visit_dtype(from, [&](auto from_tag) {
            using From = typename decltype(from_tag)::type;
            if constexpr (!(std::is_same_v<From, std::string_view> || std::is_same_v<From, nd::dict> ||
                            std::is_same_v<From, std::span<const std::uint8_t>>)) {
                const std::vector<From> written = written_values<From>();
                const nd::array source = stored(written);
                for (dtype to : numeric) {
                    SCOPED_TRACE(std::string(nd::dtype_name(from)) + " to " + std::string(nd::dtype_name(to)));
                    nd::visit_dtype(to, [&](auto to_tag) {
                        using To = typename decltype(to_tag)::type;
                        if constexpr (!(std::is_same_v<To, std::string_view> || std::is_same_v<To, nd::dict> ||
                                        std::is_same_v<To, std::span<const std::uint8_t>>)) {
                            const nd::array lazy = nd::cast(source, to);
                            const nd::array e = nd::eval(lazy);
                            // A failure here returns from the inner lambda only, so the remaining
                            // targets are still checked.
                            ASSERT_EQ(e.volume(), written.size());
                            for (std::uint64_t i = 0; i < written.size(); ++i) {
                                SCOPED_TRACE(i);
                                bool fixed = true;
                                // This call also decides `fixed`, so it must precede the test of
                                // it. When the flag is cleared, `want` is just a zero and is not
                                // compared.
                                const To want = by_the_rules<To>(written[i], fixed);
                                const std::string got = hex(stored_bits(e, i));
                                if (fixed) {
                                    EXPECT_EQ(got, hex(bits_of<To>(want)));
                                }
                                // Element reads give what the evaluation
                                // gives, also where the rules leave it open.
                                EXPECT_EQ(hex(value_bits(source, to, i)), got);
                                // The line above converts while reading the uncast source; this
                                // one reads through the lazy cast. Both have to match the
                                // evaluated bits.
                                EXPECT_EQ(hex(value_bits(lazy, to, i)), got);
                            }
                        }
                    });
                }
            }
        });
    }
}

TEST(cast_table, refusals_name_both_dtypes)
{
    struct row {
        nd::array source;
        dtype target;
        const char* message;
    };
    // A default-constructed array reports its dtype as unknown, and the message has to say so like
    // any other name.
    const std::vector<row> rows = {
        {make<std::int32_t>({1}, {1}), dtype::object, "Cannot cast from type int32 to type object"},
        {nd::testing::iota_of(dtype::str, {2}), dtype::float32, "Cannot cast from type str to type float32"},
        {nd::array(), dtype::float32, "Cannot cast from type unknown to type float32"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        try {
            // The refusal has to come from the cast call itself; nothing is evaluated here.
            nd::cast(r.source, r.target);
            ADD_FAILURE() << "no refusal";
        } catch (const nd::cannot_cast_dtype& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
    // A target code that names no dtype is refused with another exception type than a known but
    // unsupported pair.
    EXPECT_THROW(nd::cast(make<float>({1.f}, {1}), static_cast<dtype>(40)), nd::unknown_dtype);
}

} // namespace
