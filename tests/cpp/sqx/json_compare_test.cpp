/*
 * Checks how JSON values compare with each other and with numeric array scalars. The table tests
 * parse texts and compare the outcome with an expected flag or sign; the equality and order tests
 * also swap the arguments, so a result that depends on their order fails. One rule runs through
 * them: a bool at the top level acts as the number 1 or 0, while a nested one keeps its own kind.
 * Integers must compare by exact value, even where a double would round them. The tests share no
 * state.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/f16.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/json_equal.hpp"

namespace {

using icm::const_json;

TEST(json_equal, bools_numbers_and_nested_values)
{
    struct case_type {
        const char* a;
        const char* b;
        bool equal;
    };
    // 18446744073709551615 and -1 have the same 64 bits, one read as unsigned and one as signed,
    // so the pair fails if equality looks at the bits alone. In the last row one object is a
    // subset of the other, which must not count as equal.
    const std::vector<case_type> cases = {
        {"true", "1", true},
        {"true", "1.0", true},
        {"true", "2", false},
        {"false", "0", true},
        {"false", "0.0", true},
        {"false", "1", false},
        {"true", "\"true\"", false},
        {"true", "{}", false},
        {"1", "1.0", true},
        {"null", "null", true},
        {"null", "0", false},
        // Beyond 2^53 integers keep their exact value.
        {"9007199254740993", "9007199254740992", false},
        {"9007199254740993", "9007199254740993", true},
        {"18446744073709551615", "-1", false},
        // Nested: member order does not matter, a nested bool is not a number.
        {"{\"a\": 1, \"b\": [1, 2]}", "{\"b\": [1, 2], \"a\": 1}", true},
        {"{\"a\": true}", "{\"a\": 1}", false},
        {"[true]", "[1]", false},
        {"[1, 2]", "[2, 1]", false},
        {"{\"a\": 1}", "{\"a\": 1, \"b\": 2}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto a = const_json::parse(c.a);
        const auto b = const_json::parse(c.b);
        EXPECT_EQ(sqx::impl::json_equal(a, b), c.equal);
        // Equality must hold both ways; for the subset objects this tries the smaller one first
        // and then second.
        EXPECT_EQ(sqx::impl::json_equal(b, a), c.equal);
    }
}

TEST(json_less, a_strict_order_over_kinds_and_values)
{
    struct case_type {
        const char* a;
        const char* b;
        int compare;
    };
    const std::vector<case_type> cases = {
        {"null", "false", -1},
        {"false", "true", -1},
        // A top-level bool is a number and sorts with numbers; nested, by
        // its kind's rank.
        {"true", "{}", 1},
        {"[true]", "[{}]", -1},
        {"{\"z\": 1}", "[]", -1},
        {"[]", "\"\"", -1},
        {"\"z\"", "0", -1},
        // A bool and a number compare as numbers.
        {"false", "0.5", -1},
        {"true", "0.5", 1},
        {"true", "1", 0},
        // Objects: fewer members first, then names, then values.
        {"{\"a\": 9}", "{\"a\": 0, \"b\": 0}", -1},
        {"{\"a\": 1}", "{\"b\": 0}", -1},
        {"{\"a\": 1}", "{\"a\": 2}", -1},
        // Arrays: shorter first, then elements.
        {"[9]", "[0, 0]", -1},
        {"[1, 2]", "[1, 3]", -1},
        // Strings byte-wise, unsigned, a prefix first.
        {"\"ab\"", "\"abc\"", -1},
        {"\"\\u00e9\"", "\"z\"", 1},
        // Integers beyond 2^53 order exactly when held alike.
        {"9007199254740993", "9007199254740992", 1},
        {"-1", "18446744073709551615", -1},
        {"2.5", "3", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto a = const_json::parse(c.a);
        const auto b = const_json::parse(c.b);
        EXPECT_EQ(sqx::impl::json_less(a, b), c.compare < 0);
        // Swapping the arguments tells "greater" from "equal": for true against 1 both calls must
        // give false.
        EXPECT_EQ(sqx::impl::json_less(b, a), c.compare > 0);
        EXPECT_FALSE(sqx::impl::json_less(a, a));
    }
    // Besides the sign, these pin the exact return values -1, 0 and 1.
    EXPECT_EQ(sqx::impl::json_compare(const_json::parse("[1]"), const_json::parse("[1]")), 0);
    EXPECT_EQ(sqx::impl::json_compare(const_json::parse("[1]"), const_json::parse("[2]")), -1);
    EXPECT_EQ(sqx::impl::json_compare(const_json::parse("[3]"), const_json::parse("[2]")), 1);
}

TEST(compare_json_with_scalar, json_against_numeric_scalars)
{
    struct case_type {
        const char* what;
        const char* json;
        nd::array scalar;
        int result;
    };
    // The result is the sign of the JSON value against the scalar, so 5 against 7 gives -1. Each
    // scalar is built from an explicit type because that type is what the case covers. The
    // __int128 of 2^100 fits no 64-bit integer and must still rank above 1, and a string ranks
    // below a number, as in the order above.
    const std::vector<case_type> cases = {
        {"5 vs uint8 5", "5", nd::array(std::uint8_t{5}), 0},
        {"5 vs int16 7", "5", nd::array(std::int16_t{7}), -1},
        {"5 vs float32 2.5", "5", nd::array(2.5F), 1},
        {"true vs int32 1", "true", nd::array(std::int32_t{1}), 0},
        {"5 vs uint32 5", "5", nd::array(std::uint32_t{5}), 0},
        {"2^53+1 vs int64 2^53+1", "9007199254740993", nd::array(std::int64_t{9007199254740993}), 0},
        {"2^53+1 vs int64 2^53", "9007199254740993", nd::array(std::int64_t{9007199254740992}), 1},
        {"max uint64", "18446744073709551615", nd::array(std::uint64_t{18446744073709551615ULL}), 0},
        {"int128 7", "7", nd::array(static_cast<__int128>(7)), 0},
        {"int128 beyond 64 bits", "1", nd::array(static_cast<__int128>(1) << 100), -1},
        {"float16 1.5", "1.5", nd::array(base::half(1.5F)), 0},
        {"string vs number", "\"a\"", nd::array(1.0), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sqx::impl::compare_json_with_scalar(const_json::parse(c.json), c.scalar), c.result);
    }
    // A text scalar has no numeric form to convert, so the conversion throws. The cast to void
    // discards the result that is not needed.
    EXPECT_THROW((void)sqx::impl::scalar_to_json(nd::make_string_array("a")), nd::non_numeric_dtype);
}

} // namespace
