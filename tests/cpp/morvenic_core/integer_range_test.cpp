/*
 * Tests the check that keeps a cast to an integer type from changing a value. One table holds
 * arrays that must be refused, with the exact message naming the offending value, and another
 * holds arrays that must pass. The last test goes through coerce_sample and coerce_batch, to show
 * that the check runs on the way to the cast and that fitting values still arrive converted.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/f16.hpp"
#include "morvenic_core/coercion/integer_range.hpp"
#include "morvenic_core/coercion/sample_coercion.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using morvenic_core::integer_range_checked;

// Builds a one-dimensional array whose length is the number of items, so an empty list gives shape
// (0), the empty case further down.
template <typename T>
nd::array vec(std::initializer_list<T> items)
{
    return nd::impl::make_vector_array_with_shape<T>(icm::vector<T>(items),
                                                     icm::shape{static_cast<std::int64_t>(items.size())});
}

// The rows stay separate arrays, so they may differ in dtype and length, which a plain vector
// array could not express.
nd::array dynamic(std::initializer_list<nd::array> rows)
{
    return nd::impl::make_dynamic_array(icm::vector<nd::array>(rows));
}

// The 1 is widened before the shift, since shifting a plain int by 63 or more is undefined. Keep
// bits below 127 so that the result and its negation fit.
constexpr __int128 two_to_the(int bits)
{
    return static_cast<__int128>(1) << bits;
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The message is the full text expected, so it also fixes which of several values is reported and
// how it prints.
struct misfit {
    std::string name;
    nd::array value;
    nd::dtype target;
    std::string message;
};

// Rows with several values put fitting ones first: of 127, -128 and 128 into int8, only the last
// is out of range and must be named. The value 2^63 appears both as an integer and as a double
// because it is one past the int64 maximum, and that maximum rounds up to 2^63 when converted to
// double, so a plain comparison in floating point would let it through.
TEST(integer_range_checked, refuses_the_first_value_the_target_cannot_hold)
{
    const std::vector<misfit> cases = {
        {"int128 beyond int64", nd::array(two_to_the(70)), nd::dtype::int64,
         "Value 1180591620717411303424 does not fit in int64"},
        {"int128 below int64", nd::array(-two_to_the(70)), nd::dtype::int64,
         "Value -1180591620717411303424 does not fit in int64"},
        {"2^63 into int64", nd::array(two_to_the(63)), nd::dtype::int64,
         "Value 9223372036854775808 does not fit in int64"},
        {"uint64 max into int64", vec<std::uint64_t>({1, std::numeric_limits<std::uint64_t>::max()}), nd::dtype::int64,
         "Value 18446744073709551615 does not fit in int64"},
        {"negative into uint64", vec<std::int64_t>({0, -1}), nd::dtype::uint64, "Value -1 does not fit in uint64"},
        {"int64 into int8", vec<std::int64_t>({127, -128, 128}), nd::dtype::int8, "Value 128 does not fit in int8"},
        {"int16 into uint8", vec<std::int16_t>({255, 256}), nd::dtype::uint8, "Value 256 does not fit in uint8"},
        {"uint32 into int32", vec<std::uint32_t>({2147483648u}), nd::dtype::int32,
         "Value 2147483648 does not fit in int32"},
        {"NaN", nd::array(nan), nd::dtype::int64, "Value nan does not fit in int64"},
        {"infinity", nd::array(inf), nd::dtype::int64, "Value inf does not fit in int64"},
        {"minus infinity", vec<double>({1.0, -inf}), nd::dtype::int16, "Value -inf does not fit in int16"},
        {"2^63 as a double", nd::array(9223372036854775808.0), nd::dtype::int64,
         "Value 9.223372036854776e+18 does not fit in int64"},
        {"float32 beyond uint16", vec<float>({65536.0f}), nd::dtype::uint16, "Value 65536 does not fit in uint16"},
        {"float16 NaN", vec<base::half>({base::half(1.0f), base::half(std::nanf(""))}), nd::dtype::uint8,
         "Value nan does not fit in uint8"},
        {"bfloat16 beyond int8", vec<base::bfloat16>({base::bfloat16(128.0f)}), nd::dtype::int8,
         "Value 128 does not fit in int8"},
        {"-1 as a double into uint32", nd::array(-1.0), nd::dtype::uint32, "Value -1 does not fit in uint32"},
        {"double beyond int128", nd::array(1e39), nd::dtype::int128, "Value 1e+39 does not fit in int128"},
        // A fraction would be dropped by the cast: refused, not truncated.
        {"fraction into int64", nd::array(1.5), nd::dtype::int64, "Value 1.5 does not fit in int64"},
        {"negative fraction after whole values", vec<double>({1.0, -2.0, -0.25}), nd::dtype::int8,
         "Value -0.25 does not fit in int8"},
        {"float32 fraction into uint8", vec<float>({255.5f}), nd::dtype::uint8, "Value 255.5 does not fit in uint8"},
        {"float16 fraction into int16", vec<base::half>({base::half(0.5f)}), nd::dtype::int16,
         "Value 0.5 does not fit in int16"},
        {"fraction into int128", nd::array(2.5), nd::dtype::int128, "Value 2.5 does not fit in int128"},
        // The rows of a list carry dtypes of their own.
        {"a list row beyond its first row's dtype", dynamic({nd::array(std::int64_t{1}), nd::array(two_to_the(64))}),
         nd::dtype::uint64, "Value 18446744073709551616 does not fit in uint64"},
        {"a ragged row", dynamic({vec<std::int64_t>({1}), vec<std::int64_t>({2, 300})}), nd::dtype::uint8,
         "Value 300 does not fit in uint8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The result is dropped without being evaluated, so the exception has to come from
            // this call and not from a later evaluation.
            static_cast<void>(integer_range_checked(c.value, c.target));
            ADD_FAILURE() << "no exception";
        } catch (const nd::exception& e) {
            // The whole message is compared, so a refusal that names the wrong value or target
            // fails as well. An exception of another type is not caught here and fails the test.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Has no message, unlike misfit, because these rows must not throw.
struct fit {
    std::string name;
    nd::array value;
    nd::dtype target;
};

// Two groups pass. Some values are held exactly, up to the ends of the range: the largest double
// below 2^63 is 9223372036854774784, -2147483648 is exact in float32, and -0.0 counts as a whole
// number even for uint8. Others are not judged here: targets that are float or bool, None, a null
// array, and text, so "9999" passes for int8. An empty array holds no value to refuse.
TEST(integer_range_checked, passes_values_the_target_holds_and_what_other_checks_judge)
{
    const std::vector<fit> cases = {
        {"int64 ends into int64",
         vec<std::int64_t>({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}),
         nd::dtype::int64},
        {"uint64 max as int128", nd::array(two_to_the(64) - 1), nd::dtype::uint64},
        {"int8 ends from int64", vec<std::int64_t>({-128, 127}), nd::dtype::int8},
        {"whole floats", vec<double>({1.0, -0.0, 255.0}), nd::dtype::uint8},
        {"whole float32 at int32's low end", vec<float>({-2147483648.0f}), nd::dtype::int32},
        {"largest double below 2^63", nd::array(std::nextafter(9223372036854775808.0, 0.0)), nd::dtype::int64},
        {"bool into uint8", vec<bool>({true, false}), nd::dtype::uint8},
        {"floats into a float column", nd::array(nan), nd::dtype::float32},
        {"anything into bool", nd::array(two_to_the(100)), nd::dtype::boolean},
        {"None", nd::impl::make_none_array(0, nd::dtype::unknown), nd::dtype::int64},
        {"null array", nd::array(), nd::dtype::int64},
        {"text", nd::make_string_array("9999"), nd::dtype::int8},
        {"empty", vec<double>({}), nd::dtype::int8},
        {"list of fitting rows", dynamic({nd::array(2.0), nd::array(std::int64_t{-3})}), nd::dtype::int8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the absence of an exception is tested; the returned array is not compared with the
        // input.
        EXPECT_NO_THROW(static_cast<void>(integer_range_checked(c.value, c.target)));
    }
}

TEST(integer_range_checked, coercion_refuses_before_casting_and_keeps_the_cast_for_values_in_range)
{
    EXPECT_THROW(static_cast<void>(morvenic_core::coerce_sample(nd::type(nd::dtype::int64), nd::array(nan))),
                 nd::exception);
    // One bad value refuses the whole batch: 1 fits int8, but 200 is above 127.
    EXPECT_THROW(static_cast<void>(morvenic_core::coerce_batch(nd::type(nd::dtype::int8), vec<std::int32_t>({1, 200}))),
                 nd::exception);
    // The same for a list of separate rows, where the second row holds -1 and uint8 starts at 0.
    EXPECT_THROW(static_cast<void>(morvenic_core::coerce_batch(
                     nd::type(nd::dtype::uint8), dynamic({nd::array(std::int64_t{1}), nd::array(std::int64_t{-1})}))),
                 nd::exception);

    // A fraction is refused through coercion too, where a bare cast would give 1.
    EXPECT_THROW(static_cast<void>(morvenic_core::coerce_sample(nd::type(nd::dtype::int64), nd::array(1.5))),
                 nd::exception);

    // Doubles that are whole and in range go through to the cast. The result is evaluated before
    // its dtype and elements are read, and the elements are read with the C++ type that matches
    // the target.
    const nd::array cast = nd::eval(morvenic_core::coerce_batch(nd::type(nd::dtype::int16), vec<double>({1.0, -2.0})));
    EXPECT_EQ(cast.dtype(), nd::dtype::int16);
    EXPECT_EQ(cast.value<std::int16_t>(0), 1);
    EXPECT_EQ(cast.value<std::int16_t>(1), -2);
}

} // namespace
