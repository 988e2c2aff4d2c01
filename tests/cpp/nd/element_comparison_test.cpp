// The element predicates of the comparisons and the comparisons of
// dictionary arrays by their JSON forms.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/f16.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kernels/comparison_ops.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

// One pair of operands and the result expected from each predicate. greater_equal is listed
// separately because with NaN it cannot be derived by negating a "less than": both are false.
struct ordering_case {
    const char* name;
    double a;
    double b;
    bool equal;
    bool greater;
    bool greater_equal;
};

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Each floating type, values converted into it (all are exact in every type).
template <typename T>
void expect_floating_orderings()
{
    const ordering_case cases[] = {
        {"NaN against NaN", nan, nan, false, false, false},
        {"NaN on the left", nan, 1, false, false, false},
        {"NaN on the right", 1, nan, false, false, false},
        {"+0 against -0", 0.0, -0.0, true, false, true},
        {"infinity above every value", inf, 65504, false, true, true},
        {"minus infinity below", -inf, -2, false, false, false},
        {"left smaller", 1.5, 2.5, false, false, false},
        {"left larger", 2.5, 1.5, false, true, true},
    };
    // The operands go through float because the 16-bit types are built from one here; float and
    // double take the same path so that one table serves all four.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const T a = T(static_cast<float>(c.a));
        const T b = T(static_cast<float>(c.b));
        // Naming T explicitly fixes the predicate to the type under test instead of leaving it to
        // deduction.
        EXPECT_EQ(nd::impl::element_equal<T>(a, b), c.equal);
        EXPECT_EQ(nd::impl::element_greater<T>(a, b), c.greater);
        EXPECT_EQ(nd::impl::element_greater_equal<T>(a, b), c.greater_equal);
    }
}

TEST(element_comparison, floating_types_compare_ordered)
{
    {
        // The template's checks sit on the same source lines for each type, so the trace is what
        // tells which type failed. The braces end one trace before the next begins.
        SCOPED_TRACE("float16");
        expect_floating_orderings<base::half>();
    }
    {
        SCOPED_TRACE("bfloat16");
        expect_floating_orderings<base::bfloat16>();
    }
    {
        SCOPED_TRACE("float32");
        expect_floating_orderings<float>();
    }
    {
        SCOPED_TRACE("float64");
        expect_floating_orderings<double>();
    }
}

TEST(element_comparison, sixteen_bit_floats_compare_by_their_exact_value)
{
    // The smallest float16 subnormal is above zero and below the next one.
    const auto tiny = base::half::from_bits(0x0001);
    // Built from bits to get exact neighbours: pattern 1 is 2^-24 and pattern 2 is 2^-23. A
    // comparison that flushed subnormals to zero would find them equal to each other and to 0.
    const auto twice = base::half::from_bits(0x0002);
    EXPECT_TRUE(nd::impl::element_greater(tiny, base::half(0.0f)));
    EXPECT_TRUE(nd::impl::element_greater(twice, tiny));
    EXPECT_FALSE(nd::impl::element_equal(tiny, twice));
    // bfloat16 values are the float32 values with the same upper 16 bits:
    // 0x3F81 is 1 + 2^-7, which only the lowest mantissa bit tells from 1.
    const auto above_one = base::bfloat16::from_bits(0x3F81);
    const auto one = base::bfloat16::from_bits(0x3F80);
    EXPECT_TRUE(nd::impl::element_greater(above_one, one));
    // Widening to float loses nothing, so the value can be compared without a tolerance.
    EXPECT_EQ(above_one.to_float(), 1.0f + 1.0f / 128.0f);
}

// Checks the extremes of T, where a comparison with the wrong signedness gives the opposite
// answer. For int8, -128 has the bits 0x80 and 127 has 0x7F, so an unsigned comparison would put
// the minimum on top.
template <typename T>
void expect_integer_orderings()
{
    const T low = std::numeric_limits<T>::min();
    const T high = std::numeric_limits<T>::max();
    EXPECT_TRUE(nd::impl::element_greater<T>(high, low));
    EXPECT_FALSE(nd::impl::element_greater<T>(low, high));
    EXPECT_TRUE(nd::impl::element_greater_equal<T>(low, low));
    EXPECT_FALSE(nd::impl::element_greater<T>(low, low));
    EXPECT_TRUE(nd::impl::element_equal<T>(high, high));
    EXPECT_FALSE(nd::impl::element_equal<T>(high, low));
    // -1 exists only in signed types. In an unsigned T it would wrap to the maximum, and the
    // expectation that 0 is greater would be false.
    if constexpr (std::is_signed_v<T>) {
        EXPECT_TRUE(nd::impl::element_greater<T>(0, -1));
        EXPECT_FALSE(nd::impl::element_greater<T>(-1, 0));
    }
}

TEST(element_comparison, integers_compare_by_the_signedness_of_their_type)
{
    expect_integer_orderings<std::uint8_t>();
    expect_integer_orderings<std::uint16_t>();
    expect_integer_orderings<std::uint32_t>();
    expect_integer_orderings<std::uint64_t>();
    expect_integer_orderings<std::int8_t>();
    expect_integer_orderings<std::int16_t>();
    expect_integer_orderings<std::int32_t>();
    expect_integer_orderings<std::int64_t>();
    // Read as signed, 255 would be -1 and fall below 0.
    EXPECT_TRUE(nd::impl::element_greater<std::uint8_t>(255, 0));
    EXPECT_TRUE(nd::impl::element_greater(true, false));
    EXPECT_TRUE(nd::impl::element_greater_equal(false, false));
    EXPECT_FALSE(nd::impl::element_greater(false, true));
}

TEST(element_comparison, int128_compares_as_one_signed_value)
{
    // Values that differ in chosen 64-bit halves, so that a comparison that looks at one half, or
    // at the halves in the wrong order, gives a wrong answer.
    const __int128 one = 1;
    const __int128 high_one = one << 64;      // high half 1, low half 0
    const __int128 low_max = (one << 64) - 1; // high half 0, low half all ones
    const __int128 minus_one = -one;
    // -1 has all bits set and would be the largest value if compared as unsigned. The braces give
    // 0 the type __int128, so that both arguments deduce the same type.
    EXPECT_FALSE(nd::impl::element_greater(minus_one, __int128{0}));
    // 2^64 against 2^64 - 1: the high halves 1 and 0 must decide, although the low halves 0 and
    // all ones point the other way.
    EXPECT_TRUE(nd::impl::element_greater(high_one, low_max));
    // Here only the low halves differ, 0 against 1.
    EXPECT_FALSE(nd::impl::element_equal(high_one, high_one + 1));
    // These two have their halves swapped, 1 and 0 against 0 and 1, so both halves must be
    // compared in place.
    EXPECT_FALSE(nd::impl::element_equal(high_one, one));
    EXPECT_TRUE(nd::impl::element_equal(low_max, low_max));
}

// ---- dictionaries ----------------------------------------------------------

nd::dict json_dict(const std::string& text)
{
    return nd::dict(icm::const_json::parse(text));
}

// Builds a dictionary array from one JSON text per element in flat order. The number of texts has
// to match the volume of the shape: four for {2, 2}, one for the scalar shape, none for {0}.
nd::array dict_array(const std::vector<std::string>& texts, icm::shape shape)
{
    icm::vector<nd::dict> values;
    for (const auto& t : texts) {
        values.push_back(json_dict(t));
    }
    return nd::impl::make_vector_array_with_shape<nd::dict>(std::move(values), std::move(shape));
}

// Reads the elements one by one in flat order, which works on a lazy comparison as well as on its
// evaluated result, so both can be held against the same list.
std::vector<bool> bools(const nd::array& a)
{
    std::vector<bool> out;
    for (std::uint64_t i = 0; i < a.volume(); ++i) {
        out.push_back(a.value<bool>(i));
    }
    return out;
}

TEST(dict_comparison, dictionaries_are_equal_when_their_json_forms_are)
{
    // Key order does not matter and 1 equals 1.0, but list order does, and a member that is null
    // differs from one that is absent.
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {R"({"a": 1, "b": [1, 2]})", R"({"b": [1, 2], "a": 1})", true},
        {R"({"a": 1})", R"({"a": 1.0})", true},
        {R"({"a": 1})", R"({"a": 2})", false},
        {R"({"a": 1})", R"({"a": 1, "b": null})", false},
        {R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
        {R"({})", R"({})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(nd::impl::element_equal(json_dict(c.a), json_dict(c.b)), c.equal);
        // Inequality is checked on its own as the exact complement, since it is a separate
        // operation.
        EXPECT_EQ(nd::impl::not_equal_op(json_dict(c.a), json_dict(c.b)), !c.equal);
    }
}

TEST(dict_comparison, a_dictionary_without_a_json_form_is_refused)
{
    // Holds the same content as the JSON dictionary on the other side, so the refusal can come
    // only from the way it is stored, not from a difference in values.
    nd::dict::byte_ordered_map values;
    values.emplace("a", nd::array(std::int32_t{1}));
    const nd::dict map_backed(std::move(values));
    try {
        (void)nd::impl::element_equal(json_dict(R"({"a": 1})"), map_backed);
        FAIL() << "a map-backed dictionary was compared";
    } catch (const nd::invalid_operation& e) {
        EXPECT_NE(std::string(e.what()).find("data() method is not implemented for this array."), std::string::npos);
    }
}

TEST(dict_comparison, dictionary_arrays_evaluate_to_bool_arrays_of_the_left_shape)
{
    // Pair by pair against right: equal, 2 against 3, equal lists, and an empty dictionary against
    // one with a member. That gives true, false, true, false.
    const auto left = dict_array({R"({"k": 1})", R"({"k": 2})", R"({"k": [3]})", R"({})"}, {2, 2});
    const auto right = dict_array({R"({"k": 1})", R"({"k": 3})", R"({"k": [3]})", R"({"x": 0})"}, {2, 2});
    const struct {
        const char* name;
        nd::array (*op)(nd::array, nd::array);
        std::vector<bool> expected;
    } cases[] = {
        {"equal", &nd::equal, {true, false, true, false}},
        {"not equal", &nd::not_equal, {false, true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto k = c.op(left, right);
        EXPECT_EQ(k.dtype(), nd::dtype::boolean);
        // The operation returns a lazy array; its elements are compared when it is evaluated or
        // read.
        EXPECT_TRUE(k.is_lazy());
        const auto e = nd::eval(k);
        EXPECT_EQ(e.dtype(), nd::dtype::boolean);
        EXPECT_EQ(e.shape(), icm::shape({2, 2}));
        EXPECT_EQ(bools(e), c.expected);
        // Element reads and rows agree with the evaluation.
        EXPECT_EQ(bools(k), c.expected);
        // Row 1 of a {2, 2} array is made of flat elements 2 and 3.
        EXPECT_EQ(bools(nd::eval(k[1])), (std::vector<bool>{c.expected[2], c.expected[3]}));
    }
    // With no elements to compare, the evaluated result must still have the boolean dtype and the
    // extent 0.
    const auto none = nd::eval(nd::equal(dict_array({}, {0}), dict_array({}, {0})));
    EXPECT_EQ(none.dtype(), nd::dtype::boolean);
    EXPECT_EQ(none.shape(), icm::shape({0}));
}

TEST(dict_comparison, dictionaries_are_never_combined_into_a_value_at_once)
{
    // An empty shape makes this a scalar holding one dictionary, unlike row, which is an array
    // with one dimension.
    const auto one = dict_array({R"({"k": 1})"}, icm::shape());
    const auto row = dict_array({R"({"k": 1})", R"({"k": 2})"}, {2});
    // Each attempt covers one way of reaching a single pair of dictionaries or an ordering.
    // Iterating a one-dimensional comparison counts too, because its rows are scalar pairs.
    const struct {
        const char* name;
        void (*attempt)(const nd::array& row, const nd::array& one);
    } cases[] = {
        {"two scalars", [](const nd::array&, const nd::array& s) { (void)nd::equal(s, s); }},
        {"an array with a scalar, evaluated",
         [](const nd::array& r, const nd::array& s) { (void)nd::eval(nd::equal(r, s)); }},
        {"an array with a scalar, read",
         [](const nd::array& r, const nd::array& s) { (void)nd::equal(r, s).value<bool>(0); }},
        {"elements of two arrays, iterated",
         [](const nd::array& r, const nd::array&) { (void)*nd::equal(r, r).begin(); }},
        {"ordered", [](const nd::array& r, const nd::array&) { (void)nd::greater(r, r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.attempt(row, one);
            // FAIL records the failure and returns from the test instead of throwing, so the
            // handler below cannot swallow it, but later cases are then skipped.
            FAIL() << "no refusal";
        } catch (const nd::non_numeric_dtype& e) {
            EXPECT_NE(std::string(e.what()).find("Dtype object is not numeric."), std::string::npos);
        }
    }
}

TEST(dict_comparison, threads_share_one_comparison_and_its_dictionaries)
{
    std::vector<std::string> texts;
    for (int k = 0; k < 64; ++k) {
        // Left element k holds k mod 5 and each right element holds 0, so element i compares equal
        // exactly when i is a multiple of 5.
        texts.push_back(R"({"k": )" + std::to_string(k % 5) + "}");
    }
    const auto left = dict_array(texts, {16, 4});
    const auto right = dict_array(std::vector<std::string>(64, R"({"k": 0})"), {16, 4});
    const nd::array shared = nd::equal(left, right);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([shared, &mismatches, t] {
            for (int round = 0; round < 100; ++round) {
                const nd::array mine = shared;
                // 7 shares no factor with 64, so 100 rounds take each thread through all 64
                // elements, from a different start. Round 3 of thread 2 gives 3 * 7 + 2 = 23,
                // which must be false.
                const std::uint64_t i = static_cast<std::uint64_t>((round * 7 + t) % 64);
                if (mine.value<bool>(i) != (i % 5 == 0)) {
                    ++mismatches;
                }
                // Every tenth round repeats the check through a row and through an iterator.
                // Element i sits in row i / 4 at position i % 4: in round 10 of thread 0, i = 70
                // mod 64 = 6, so row 1, position 2.
                if (round % 10 == 0) {
                    const nd::array row = nd::eval(mine[i / 4]);
                    if (row.value<bool>(i % 4) != (i % 5 == 0)) {
                        ++mismatches;
                    }
                    // The rows of this two-dimensional array have four elements each, so
                    // dereferencing gives a row comparison that can be evaluated, not a scalar
                    // pair.
                    auto it = mine.begin();
                    it += static_cast<std::int64_t>(i / 4);
                    if (nd::eval(*it).value<bool>(i % 4) != (i % 5 == 0)) {
                        ++mismatches;
                    }
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Read after the joins, so that all increments have been made. The threads count instead of
    // asserting, which leaves one check for the whole run.
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
