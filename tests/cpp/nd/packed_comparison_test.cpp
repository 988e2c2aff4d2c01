#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "eval_test_support.hpp"
#include "icm/bit_vector.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using nd::dtype;
using nd::testing::make;
using nd::testing::opaque;

using comparison = nd::array (*)(nd::array, nd::array);

// Each comparison with the same comparison of two plain numbers.
struct op_case {
    const char* name;
    comparison op;
    std::function<bool(double, double)> truth;
};

std::vector<op_case> comparison_ops()
{
    return {
        {"equal", nd::equal, [](double l, double r) { return l == r; }},
        {"not_equal", nd::not_equal, [](double l, double r) { return l != r; }},
        {"less", nd::less, [](double l, double r) { return l < r; }},
        {"less_equal", nd::less_equal, [](double l, double r) { return l <= r; }},
        {"greater", nd::greater, [](double l, double r) { return l > r; }},
        {"greater_equal", nd::greater_equal, [](double l, double r) { return l >= r; }},
    };
}

// Element k is k * 7 + offset, wrapping within a small range so that every
// comparison sees true and false answers and ties; as bools, whether that is
// even. Small whole numbers, exact in every dtype below.
std::vector<int> series_values(std::size_t n, int offset)
{
    std::vector<int> out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        out.push_back(static_cast<int>((k * 7 + static_cast<std::size_t>(offset)) % 23));
    }
    return out;
}

// The values of series<T>(n, offset) as plain numbers (bools as 0 and 1).
std::vector<double> plain_series(std::size_t n, int offset, bool as_bool = false)
{
    std::vector<double> out;
    for (const int x : series_values(n, offset)) {
        out.push_back(as_bool ? static_cast<double>(x % 2 == 0) : static_cast<double>(x));
    }
    return out;
}

template <typename T>
nd::array series(std::size_t n, int offset)
{
    icm::vector<T> v;
    v.reserve(n);
    for (const int x : series_values(n, offset)) {
        if constexpr (std::is_same_v<T, bool>) {
            v.push_back(x % 2 == 0);
        } else if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
            v.push_back(T(static_cast<float>(x)));
        } else {
            v.push_back(static_cast<T>(x));
        }
    }
    return nd::impl::make_vector_array_with_shape<T>(std::move(v), icm::shape{static_cast<std::int64_t>(n)});
}

// The truth of every element as the element reads give it.
std::vector<bool> element_truth(const nd::array& kernel)
{
    std::vector<bool> out;
    for (std::size_t k = 0; k < kernel.size(); ++k) {
        out.push_back(kernel[k].value<bool>(0));
    }
    return out;
}

std::vector<bool> bits_of(const icm::bit_vector& v, std::size_t from, std::size_t count)
{
    std::vector<bool> out;
    for (std::size_t k = 0; k < count; ++k) {
        out.push_back(v.test(from + k));
    }
    return out;
}

// A comparison packed into bits gives, bit for bit, the comparison of the
// values written, as its element reads do, for every dtype, each side of a scalar, two arrays of different dtypes,
// and lengths around the word and the block the packing works in.
TEST(packed_comparison, bits_match_the_element_reads)
{
    // Each operand with its values as plain numbers: a scalar's repeated.
    struct operand {
        std::function<nd::array(std::size_t)> make;
        std::function<std::vector<double>(std::size_t)> plain;
    };
    const auto of_series = [](auto tag, int offset) {
        using T = decltype(tag);
        return operand{[offset](std::size_t n) { return series<T>(n, offset); },
                       [offset](std::size_t n) { return plain_series(n, offset, std::is_same_v<T, bool>); }};
    };
    const auto scalar = [](nd::array value, double plain) {
        return operand{[value](std::size_t) { return value; },
                       [plain](std::size_t n) { return std::vector<double>(n, plain); }};
    };
    struct operands {
        const char* name;
        operand left;
        operand right;
    };
    const std::vector<operands> shapes = {
        {"int64 against a scalar", of_series(std::int64_t{}, 0), scalar(nd::array(std::int64_t{11}), 11)},
        {"scalar against int32", scalar(nd::array(std::int32_t{11}), 11), of_series(std::int32_t{}, 3)},
        {"float against a double scalar", of_series(float{}, 1), scalar(nd::array(10.5), 10.5)},
        {"uint8 against int64", of_series(std::uint8_t{}, 2), of_series(std::int64_t{}, 5)},
        {"two double arrays", of_series(double{}, 0), of_series(double{}, 4)},
        {"uint64 against a signed scalar", of_series(std::uint64_t{}, 0), scalar(nd::array(std::int64_t{-1}), -1)},
        {"int128 arrays", of_series(__int128{}, 0), of_series(__int128{}, 9)},
        {"half against a scalar", of_series(base::half{}, 0), scalar(nd::array(base::half(7.0f)), 7)},
        {"bfloat16 arrays", of_series(base::bfloat16{}, 0), of_series(base::bfloat16{}, 6)},
        {"bool arrays", of_series(bool{}, 0), of_series(bool{}, 1)},
        {"an opaque operand",
         operand{[](std::size_t n) { return opaque(series<std::int16_t>(n, 0)); },
                 [](std::size_t n) { return plain_series(n, 0); }},
         scalar(nd::array(std::int16_t{12}), 12)},
    };
    const auto ops = comparison_ops();
    for (const std::size_t n : {2u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2111u}) {
        for (const auto& shape : shapes) {
            const auto left = shape.left.plain(n);
            const auto right = shape.right.plain(n);
            for (const auto& op : ops) {
                SCOPED_TRACE(std::string(shape.name) + " " + op.name + " n=" + std::to_string(n));
                std::vector<bool> expected;
                for (std::size_t k = 0; k < n; ++k) {
                    expected.push_back(op.truth(left[k], right[k]));
                }
                const nd::array kernel = op.op(shape.left.make(n), shape.right.make(n));
                ASSERT_EQ(kernel.size(), n);
                icm::bit_vector bits(n);
                nd::nonzero(kernel, bits.view());
                EXPECT_EQ(bits_of(bits, 0, n), expected);
                EXPECT_EQ(element_truth(kernel), expected);
            }
        }
    }
}

// NaN compares false except for inequality; packed the same way.
TEST(packed_comparison, nan_elements)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const nd::array a = make<float>({nan, 1.0f, nan, -2.0f}, {4});
    struct row {
        comparison op;
        std::vector<bool> expected;
    };
    const std::vector<row> rows = {
        {nd::less, {false, false, false, true}},
        {nd::greater_equal, {false, true, false, false}},
        {nd::not_equal, {true, false, true, true}},
        {nd::equal, {false, true, false, false}},
    };
    for (const auto& r : rows) {
        icm::bit_vector bits(4);
        nd::nonzero(r.op(a, nd::array(1.0f)), bits.view());
        EXPECT_EQ(bits_of(bits, 0, 4), r.expected);
    }
}

// The packing fills whole words of a window like an evaluated array: bits
// past the elements are cleared, elements past the window are not written,
// and the words outside the window stay untouched.
TEST(packed_comparison, windows_of_a_bit_vector)
{
    const nd::array kernel = nd::less(series<std::int64_t>(100, 0), nd::array(std::int64_t{11}));
    std::vector<bool> truth;
    for (const int x : series_values(100, 0)) {
        truth.push_back(x < 11);
    }

    icm::bit_vector wide(320, true);
    nd::nonzero(kernel, wide.view(1, 3, 150));
    EXPECT_EQ(bits_of(wide, 64, 100), truth);
    EXPECT_EQ(bits_of(wide, 164, 56), std::vector<bool>(56, false));
    EXPECT_EQ(bits_of(wide, 0, 64), std::vector<bool>(64, true));
    EXPECT_EQ(bits_of(wide, 256, 64), std::vector<bool>(64, true));

    icm::bit_vector narrow(70);
    nd::nonzero(kernel, narrow.view(0, 2, 70));
    EXPECT_EQ(bits_of(narrow, 0, 70), std::vector<bool>(truth.begin(), truth.begin() + 70));
}

// AND and OR of packed comparisons, as a WHERE clause gives them.
TEST(packed_comparison, combined_by_logical_kernels)
{
    const std::size_t n = 1500;
    const nd::array a = series<std::int64_t>(n, 0);
    const nd::array b = series<float>(n, 5);
    const nd::array left = nd::less(a, nd::array(std::int64_t{12}));
    const nd::array right = nd::greater(b, nd::array(8.5));
    std::vector<bool> l;
    for (const int x : series_values(n, 0)) {
        l.push_back(x < 12);
    }
    std::vector<bool> r;
    for (const int x : series_values(n, 5)) {
        r.push_back(static_cast<float>(x) > 8.5);
    }
    icm::bit_vector both(n);
    nd::nonzero(nd::logical_and(left, right), both.view());
    icm::bit_vector either(n);
    nd::nonzero(nd::logical_or(left, right), either.view());
    icm::bit_vector neither(n);
    nd::nonzero(nd::logical_not(nd::logical_or(left, right)), neither.view());
    for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(both.test(k), l[k] && r[k]) << k;
        ASSERT_EQ(either.test(k), l[k] || r[k]) << k;
        ASSERT_EQ(neither.test(k), !(l[k] || r[k])) << k;
    }
}

// What the typed loop does not take keeps the element walk: rows of a
// two-dimensional comparison count by their first element, and an
// unreadable operand or a division by zero fails the walk.
TEST(packed_comparison, other_comparisons_walk_their_elements)
{
    const nd::array rows = make<std::int32_t>({1, 9, 5, 0, 7, 7}, {3, 2});
    icm::bit_vector row_bits(3);
    nd::nonzero(nd::less(rows, nd::array(std::int32_t{6})), row_bits.view());
    EXPECT_EQ(bits_of(row_bits, 0, 3), (std::vector<bool>{true, true, false}));

    icm::bit_vector unreadable(3, false);
    EXPECT_THROW(nd::nonzero(nd::less(nd::testing::failing(dtype::int32, {3}, 0), nd::array(std::int32_t{6})),
                             unreadable.view()),
                 nd::invalid_operation);

    icm::bit_vector dividing(3);
    EXPECT_THROW(
        nd::nonzero(nd::less(nd::testing::failing(dtype::int32, {3}, 1), nd::array(std::int32_t{6})), dividing.view()),
        nd::division_by_zero);
}

} // namespace

// float32 elements against float64 scalars that lie between two float32
// values, on one, past the float32 range, infinite or NaN: each bit is the
// comparison of the element widened to float64, with the scalar on either
// side.
TEST(packed_comparison, float_elements_against_double_scalars_compare_as_widened)
{
    constexpr float infinity = std::numeric_limits<float>::infinity();
    const std::vector<double> scalars = {
        0.1,
        0.5,
        -0.0,
        1e-45,
        -3e-46,
        1e39,
        -1e39,
        static_cast<double>(std::numeric_limits<float>::max()),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        // Halfway between 1 and the next float32.
        1.0 + std::ldexp(1.0, -24),
    };
    std::vector<float> elements = {0.0f,
                                   -0.0f,
                                   infinity,
                                   -infinity,
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::max(),
                                   -std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::denorm_min()};
    // Each scalar's float32 neighbours, so that every bound is met exactly.
    for (const double s : scalars) {
        if (!std::isfinite(s) || std::fabs(s) > std::numeric_limits<float>::max()) {
            continue;
        }
        const auto f = static_cast<float>(s);
        elements.insert(elements.end(), {f, std::nextafter(f, infinity), std::nextafter(f, -infinity)});
    }
    const auto n = elements.size();
    const nd::array a = nd::impl::make_vector_array_with_shape<float>(
        icm::vector<float>(elements.begin(), elements.end()), icm::shape{static_cast<std::int64_t>(n)});
    const auto ops = comparison_ops();
    for (const double s : scalars) {
        for (const auto& op : ops) {
            for (const bool scalar_left : {false, true}) {
                SCOPED_TRACE(std::string(op.name) + " scalar " + std::to_string(s) +
                             (scalar_left ? " left" : " right"));
                const nd::array kernel = scalar_left ? op.op(nd::array(s), a) : op.op(a, nd::array(s));
                icm::bit_vector bits(n);
                nd::nonzero(kernel, bits.view());
                std::vector<bool> expected;
                for (const float e : elements) {
                    const auto widened = static_cast<double>(e);
                    expected.push_back(scalar_left ? op.truth(s, widened) : op.truth(widened, s));
                }
                EXPECT_EQ(bits_of(bits, 0, n), expected);
            }
        }
    }
}
