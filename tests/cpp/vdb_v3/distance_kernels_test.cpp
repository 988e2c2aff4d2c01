/*
 * Checks float distance kernels in two ways: within a tolerance against double-precision results,
 * and bit for bit against a plain model that adds in the stated order. Float addition is not
 * associative, so a changed lane order can show up in the low bits alone, where a tolerance would
 * hide it. Seeded random vectors, a shared list of dimensions and a table of the two kernel
 * families drive many of the loops. The kernels that take four vectors or many rows are then
 * compared with the single kernels, so they rest on the order that the first tests pin down.
 */
#include "distance/distance_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vdb_v3::distance_kernel;
using vdb_v3::kernel_form;

// The seed fixes the values, so a failing dimension fails again with the same data on the same
// standard library. Values have both signs, which lets inner products cancel. A size of 0 gives an
// empty vector, whose data pointer must not be read.
std::vector<float> random_vector(std::size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = value(generator);
    }
    return v;
}

// Works in float, not double, because the model built on it is compared with the kernels by exact
// equality. It shares its signature with product so that either can be passed as the term.
float squared_difference(float a, float b)
{
    const float d = a - b;
    return d * d;
}

float product(float a, float b)
{
    return a * b;
}

// The documented order written out one lane at a time: four lane sums over
// [0, vector_end) in 4-element blocks, reduced ((l0 + l1) + l2) + l3, plus
// the tail [vector_end, tail_end) summed left to right.
float lane_order_sum(const std::vector<float>& a, const std::vector<float>& b, int vector_end, int tail_end,
                     float (*term)(float, float))
{
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // vector_end must be a multiple of 4: otherwise the last block would run past it and the tail
    // would count those elements again. With n = 21, a vector_end of 16 gives four blocks and a
    // tail of elements 16 to 20, while 20 gives five blocks and a tail of one.
    for (int i = 0; i < vector_end; i += 4) {
        for (int l = 0; l < 4; ++l) {
            lane[l] += term(a[i + l], b[i + l]);
        }
    }
    // The tail has a sum of its own that joins the reduced lanes at the very end. Adding its terms
    // straight to the lane total would round differently and break the exact comparisons.
    float tail = 0.0f;
    for (int i = vector_end; i < tail_end; ++i) {
        tail += term(a[i], b[i]);
    }
    return (((lane[0] + lane[1]) + lane[2]) + lane[3]) + tail;
}

// The inputs are widened before the subtraction or product, so float rounding does not enter the
// value that the kernels are measured against.
double reference(const std::vector<float>& a, const std::vector<float>& b, int n, bool squared)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        sum += squared ? (x - y) * (x - y) : x * y;
    }
    return sum;
}

// Every dimension from 0 to 130 (each kernel form, every tail length of the
// 4- and 16-wide steps, several full steps), and one long vector.
const std::vector<int> dimensions = [] {
    std::vector<int> all;
    for (int n = 0; n <= 130; ++n) {
        all.push_back(n);
    }
    // 1000 is 62 * 16 + 8, so a 16-wide form leaves eight elements over while a 4-wide form leaves
    // none.
    all.push_back(1000);
    return all;
}();

// Ties the variants of one distance to the two ways of predicting them: term feeds the exact lane
// model, and squared picks the formula of the double-precision reference. The two must describe
// the same distance.
struct family {
    const char* name;
    bool squared;
    float (*term)(float, float);
    distance_kernel scalar, x16, x4, x16_residual, x4_residual;
    distance_kernel (*select)(std::int32_t);
};

// The kernels share one function type, so the compiler accepts them in any order. A new entry has
// to follow the field order: scalar, x16, x4, then the two residual forms.
const family families[] = {
    {"l2_squared", true, squared_difference, vdb_v3::l2_squared, vdb_v3::l2_squared_x16, vdb_v3::l2_squared_x4,
     vdb_v3::l2_squared_x16_residual, vdb_v3::l2_squared_x4_residual, vdb_v3::select_l2_squared},
    {"inner_product", false, product, vdb_v3::inner_product, vdb_v3::inner_product_x16, vdb_v3::inner_product_x4,
     vdb_v3::inner_product_x16_residual, vdb_v3::inner_product_x4_residual, vdb_v3::select_inner_product},
};

TEST(distance_kernels, every_variant_follows_the_documented_summation_order_exactly)
{
    for (const auto& f : families) {
        for (const int n : dimensions) {
            SCOPED_TRACE(testing::Message() << f.name << " n=" << n);
            const auto a = random_vector(static_cast<std::size_t>(n), 1u + static_cast<unsigned>(n));
            const auto b = random_vector(static_cast<std::size_t>(n), 1000u + static_cast<unsigned>(n));
            // Clearing the low bits rounds down to a multiple of 16 or 4: n = 37 gives 32 and 36.
            const int r16 = n & ~15, r4 = n & ~3;
            // The scalar kernel is modelled as all tail, a single left-to-right sum. The plain x16
            // and x4 forms end where their blocks end and ignore the rest: at n = 37, x16 covers
            // 32 elements. They give the full distance just when n is a multiple of their width,
            // and the residual forms add what remains.
            EXPECT_EQ(f.scalar(a.data(), b.data(), n), lane_order_sum(a, b, 0, n, f.term));
            EXPECT_EQ(f.x16(a.data(), b.data(), n), lane_order_sum(a, b, r16, r16, f.term));
            EXPECT_EQ(f.x4(a.data(), b.data(), n), lane_order_sum(a, b, r4, r4, f.term));
            EXPECT_EQ(f.x16_residual(a.data(), b.data(), n), lane_order_sum(a, b, r16, n, f.term));
            EXPECT_EQ(f.x4_residual(a.data(), b.data(), n), lane_order_sum(a, b, r4, n, f.term));
        }
    }
}

TEST(distance_kernels, the_selected_kernel_matches_a_double_precision_sum)
{
    for (const auto& f : families) {
        for (const int n : dimensions) {
            SCOPED_TRACE(testing::Message() << f.name << " n=" << n);
            const auto a = random_vector(static_cast<std::size_t>(n), 7u * static_cast<unsigned>(n) + 3u);
            const auto b = random_vector(static_cast<std::size_t>(n), 11u * static_cast<unsigned>(n) + 5u);
            const double expected = reference(a, b, n, f.squared);
            // The part that grows with n is needed for inner products, where terms of both signs
            // can cancel to a result near 0 while the rounding errors of the summands remain. A
            // purely relative bound would then be too tight.
            const double tolerance = 1e-5 * (1.0 + std::abs(expected)) + 1e-6 * n;
            EXPECT_NEAR(f.select(n)(a.data(), b.data(), n), expected, tolerance);
            // Both residual forms cover all n elements whatever the dimension, so they are held to
            // the same value even where the selection would pick another form.
            EXPECT_NEAR(f.x16_residual(a.data(), b.data(), n), expected, tolerance);
            EXPECT_NEAR(f.x4_residual(a.data(), b.data(), n), expected, tolerance);
        }
    }
}

TEST(distance_kernels, variants_with_the_same_split_return_the_same_bits)
{
    // A 16-element step is four 4-element steps in the same order, so the
    // forms agree exactly wherever their vector parts cover the same floats.
    for (const auto& f : families) {
        for (const int n : {0, 16, 17, 18, 19, 32, 35, 128, 1000}) {
            SCOPED_TRACE(testing::Message() << f.name << " n=" << n);
            const auto a = random_vector(static_cast<std::size_t>(n), 21u + static_cast<unsigned>(n));
            const auto b = random_vector(static_cast<std::size_t>(n), 42u + static_cast<unsigned>(n));
            EXPECT_EQ(f.x16_residual(a.data(), b.data(), n), f.x4_residual(a.data(), b.data(), n));
            // The plain forms drop a remainder, so they can be compared here only when n is a
            // multiple of 16 and neither leaves anything out.
            if (n % 16 == 0) {
                EXPECT_EQ(f.x16(a.data(), b.data(), n), f.x4(a.data(), b.data(), n));
            }
        }
    }
}

TEST(distance_kernels, the_order_is_visible_where_rounding_differs)
{
    // Against 1e8 (float spacing 8) a term of 2 is lost when added alone;
    // summed in lanes of their own, four such terms survive as 8 each.
    std::vector<float> a(16, std::sqrt(2.0f)), zero(16, 0.0f);
    a[0] = 1e4f;
    // One running sum starts at 1e8, and each of the 15 following terms of about 2 is under half
    // the spacing, so none of them changes it.
    EXPECT_EQ(vdb_v3::l2_squared(a.data(), zero.data(), 16), 1e8f);
    // Lane 0 holds 1e8 and loses its three small terms. Lanes 1 to 3 never meet the large value
    // and reach about 8 each, so the reduction gives ((1e8 + 8) + 8) + 8 = 100000024.
    EXPECT_EQ(vdb_v3::l2_squared_x16(a.data(), zero.data(), 16), 100000024.0f);
    EXPECT_EQ(vdb_v3::l2_squared_x4(a.data(), zero.data(), 16), 100000024.0f);
}

TEST(distance_kernels, worked_values)
{
    const float origin[] = {0, 0, 0}, point[] = {3, 4, 0};
    // 9 + 16 + 0 = 25: the result is the squared distance, with no root taken. The inner product
    // below is 4 + 10 + 18 = 32.
    EXPECT_EQ(vdb_v3::select_l2_squared(3)(origin, point, 3), 25.0f);
    EXPECT_EQ(vdb_v3::select_l2_squared(3)(point, point, 3), 0.0f);
    const float a[] = {1, 2, 3}, b[] = {4, 5, 6};
    EXPECT_EQ(vdb_v3::select_inner_product(3)(a, b, 3), 32.0f);
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.select(0)(a, b, 0), 0.0f);
        // A negative count must act like an empty vector and yield 0 without reading an element.
        EXPECT_EQ(f.scalar(a, b, -1), 0.0f);
        EXPECT_EQ(f.x16_residual(a, b, -5), 0.0f);
        EXPECT_EQ(f.x4_residual(a, b, -5), 0.0f);
    }
}

TEST(distance_kernels, selection_rule_by_dimension)
{
    // The cases fix the order of the rule. Multiples of 16 take x16, 0 included; other multiples
    // of 4 take x4, even above 16, as 20 and 1000 do. What is left takes x16_residual above 16,
    // x4_residual from 5 to 15 and scalar from 1 to 3. Testing for 4 before 16 would send 16 and
    // 32 to the wrong form.
    const struct {
        std::int32_t n;
        kernel_form form;
    } cases[] = {
        {0, kernel_form::x16},         {1, kernel_form::scalar},
        {3, kernel_form::scalar},      {4, kernel_form::x4},
        {5, kernel_form::x4_residual}, {8, kernel_form::x4},
        {12, kernel_form::x4},         {15, kernel_form::x4_residual},
        {16, kernel_form::x16},        {17, kernel_form::x16_residual},
        {20, kernel_form::x4},         {21, kernel_form::x16_residual},
        {28, kernel_form::x4},         {32, kernel_form::x16},
        {1000, kernel_form::x4},       {1001, kernel_form::x16_residual},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(vdb_v3::select_kernel_form(c.n), c.form);
    }
    // The selected kernel is the one of that form.
    EXPECT_EQ(vdb_v3::select_l2_squared(20), &vdb_v3::l2_squared_x4);
    EXPECT_EQ(vdb_v3::select_inner_product(17), &vdb_v3::inner_product_x16_residual);
}

} // namespace

namespace {

double reference_cosine(const std::vector<float>& a, const std::vector<float>& b, int n)
{
    double d = 0, na = 0, nb = 0;
    for (int i = 0; i < n; ++i) {
        d += double{a[i]} * b[i];
        na += double{a[i]} * a[i];
        nb += double{b[i]} * b[i];
    }
    // A zero or empty vector makes this 0 / 0, a NaN, so callers must pass vectors with a nonzero
    // component.
    return d / std::sqrt(na) / std::sqrt(nb);
}

TEST(cosine_kernels, the_selected_kernels_match_a_double_precision_cosine)
{
    for (const int n : dimensions) {
        // The reference is NaN for an empty vector and would fail any tolerance check; the
        // zero-vector test covers this dimension.
        if (n == 0) {
            continue;
        }
        SCOPED_TRACE(n);
        const auto a = random_vector(static_cast<std::size_t>(n), 3u + static_cast<unsigned>(n));
        const auto b = random_vector(static_cast<std::size_t>(n), 300u + static_cast<unsigned>(n));
        const double expected = reference_cosine(a, b, n);
        EXPECT_NEAR(vdb_v3::select_cosine_score(n)(a.data(), b.data(), n), expected, 1e-5);
        EXPECT_NEAR(vdb_v3::select_cosine_distance(n)(a.data(), b.data(), n), 1.0 - expected, 1e-5);
        EXPECT_NEAR(vdb_v3::cosine_score_x16_residual(a.data(), b.data(), n), expected, 1e-5);
        EXPECT_NEAR(vdb_v3::cosine_score_x4_residual(a.data(), b.data(), n), expected, 1e-5);
        EXPECT_NEAR(vdb_v3::cosine_distance(a.data(), b.data(), n), 1.0 - expected, 1e-5);
    }
}

TEST(cosine_kernels, a_score_from_the_selected_norms_has_the_bits_of_the_cosine_kernel)
{
    for (const int n : dimensions) {
        if (n == 0) {
            continue;
        }
        SCOPED_TRACE(n);
        const auto a = random_vector(static_cast<std::size_t>(n), 13u + static_cast<unsigned>(n));
        const auto b = random_vector(static_cast<std::size_t>(n), 130u + static_cast<unsigned>(n));
        const auto norm = vdb_v3::select_cosine_norm(n);
        // Dividing by one norm and then by the other is part of what is checked, since dividing by
        // their product could round differently. The equality lets a caller compute norms
        // beforehand and still get the bits of the full cosine kernel.
        const float split =
            vdb_v3::select_inner_product(n)(a.data(), b.data(), n) / norm(a.data(), n) / norm(b.data(), n);
        EXPECT_EQ(split, vdb_v3::select_cosine_score(n)(a.data(), b.data(), n));
    }
}

TEST(cosine_kernels, norms_follow_their_documented_formulas)
{
    for (const int n : dimensions) {
        SCOPED_TRACE(n);
        const auto v = random_vector(static_cast<std::size_t>(n), 99u + static_cast<unsigned>(n));
        const int r16 = n & ~15, r4 = n & ~3;
        // Extends the norm m of the vector part by the elements from begin on. The tail gets a
        // root and a small addend of its own, and the two norms are then combined as sqrt(m * m +
        // t * t). For n below 16 the 16-wide m is 1e-30, whose square underflows to 0 in float, so
        // the tail alone decides.
        const auto residual = [&](float m, int begin) {
            if (begin == n) {
                return std::sqrt(m * m) + 1e-30f;
            }
            float tail = 0.0f;
            for (int i = begin; i < n; ++i) {
                tail += v[i] * v[i];
            }
            const float t = std::sqrt(tail) + 1e-30f;
            return std::sqrt(m * m + t * t) + 1e-30f;
        };
        const float m16 = std::sqrt(lane_order_sum(v, v, r16, r16, product)) + 1e-30f;
        // Here the small addend sits inside the root, while the 16-wide form adds it outside. The
        // difference shows on an empty vector, where the first gives about 1e-15 and the second
        // 1e-30; on ordinary sums the addend is rounded away.
        const float m4 = std::sqrt(lane_order_sum(v, v, r4, r4, product) + 1e-30f);
        EXPECT_EQ(vdb_v3::norm_x16(v.data(), n), m16);
        EXPECT_EQ(vdb_v3::norm_x16_residual(v.data(), n), residual(m16, r16));
        EXPECT_EQ(vdb_v3::norm_x4_residual(v.data(), n), residual(m4, r4));
    }
    const float none[1] = {0.0f};
    EXPECT_EQ(vdb_v3::norm_x16(none, 0), 1e-30f);
    EXPECT_EQ(vdb_v3::norm_x4_residual(none, 0), std::sqrt(1e-30f) + 1e-30f);
}

TEST(cosine_kernels, zero_vectors_and_equal_vectors)
{
    using kernel = distance_kernel;
    const kernel distances[] = {vdb_v3::cosine_distance, vdb_v3::cosine_distance_x16, vdb_v3::cosine_distance_x4,
                                vdb_v3::cosine_distance_x16_residual, vdb_v3::cosine_distance_x4_residual};
    const kernel scores[] = {vdb_v3::cosine_score, vdb_v3::cosine_score_x16, vdb_v3::cosine_score_x4,
                             vdb_v3::cosine_score_x16_residual, vdb_v3::cosine_score_x4_residual};
    for (const int n : dimensions) {
        SCOPED_TRACE(n);
        const std::vector<float> zero(static_cast<std::size_t>(n), 0.0f);
        const auto v = random_vector(static_cast<std::size_t>(n), 55u + static_cast<unsigned>(n));
        for (std::size_t k = 0; k < 5; ++k) {
            SCOPED_TRACE(k);
            // The small addends keep the norms above 0, so a zero vector gives 0 divided by
            // something positive: score 0 and distance 1, not NaN. This must hold even for plain
            // forms whose blocks cover no element, such as x16 at n = 3.
            EXPECT_EQ(distances[k](zero.data(), v.data(), n), 1.0f);
            EXPECT_EQ(scores[k](v.data(), zero.data(), n), 0.0f);
        }
        // Empty vectors count as unrelated, not equal: their distance is 1, so the check for a
        // distance near 0 needs at least one element.
        if (n > 0) {
            EXPECT_NEAR(vdb_v3::select_cosine_distance(n)(v.data(), v.data(), n), 0.0f, 1e-6f);
        }
    }
    // Null pointers are fine here because a count of 0 or less means that no element is read.
    EXPECT_EQ(vdb_v3::select_cosine_distance(0)(nullptr, nullptr, 0), 1.0f);
    EXPECT_EQ(vdb_v3::cosine_distance(nullptr, nullptr, -3), 1.0f);
    EXPECT_EQ(vdb_v3::cosine_score(nullptr, nullptr, -3), 0.0f);
}

} // namespace

namespace {

TEST(distance_kernels, four_at_once_kernels_return_the_bits_of_the_single_kernels)
{
    const struct {
        const char* name;
        vdb_v3::distance_kernel (*single)(std::int32_t);
        vdb_v3::distance_kernel4 (*four)(std::int32_t);
    } families4[] = {
        {"l2_squared", vdb_v3::select_l2_squared, vdb_v3::select_l2_squared4},
        {"inner_product", vdb_v3::select_inner_product, vdb_v3::select_inner_product4},
    };
    for (const auto& f : families4) {
        for (const int n : dimensions) {
            SCOPED_TRACE(testing::Message() << f.name << " n=" << n);
            const auto a = random_vector(static_cast<std::size_t>(n), 5u + static_cast<unsigned>(n));
            std::vector<std::vector<float>> b;
            // The seed depends on j, so the four rows differ and a result written to the wrong
            // slot would be noticed. They live in separate vectors, since the kernel takes a
            // pointer per row and the rows need not be adjacent.
            for (unsigned j = 0; j < 4; ++j) {
                b.push_back(random_vector(static_cast<std::size_t>(n), 77u * j + static_cast<unsigned>(n)));
            }
            const float* rows[4] = {b[0].data(), b[1].data(), b[2].data(), b[3].data()};
            float out[4];
            f.four(n)(a.data(), rows, n, out);
            for (int j = 0; j < 4; ++j) {
                EXPECT_EQ(out[j], f.single(n)(a.data(), rows[j], n)) << j;
            }
        }
    }
}

} // namespace

namespace {

// The rows kernels against the single kernels, bit for bit: every dimension
// (with and without the eight-wide path), row counts around the groups of
// eight and sixteen, and rows that start at an odd offset of their buffer.
TEST(distance_kernels, rows_kernels_return_the_bits_of_the_single_kernels)
{
    for (const int n : dimensions) {
        for (const std::size_t count :
             {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{15},
              std::size_t{16}, std::size_t{17}, std::size_t{23}, std::size_t{31}, std::size_t{40}, std::size_t{64}}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " rows=" << count);
            const auto d = static_cast<std::size_t>(n);
            // The extra float leaves room to start one element in, so the rows kernels cannot
            // count on rows being aligned like the buffer. It also keeps the shifted pointer valid
            // when there are no rows.
            const auto buffer = random_vector(count * d + 1, 300u + static_cast<unsigned>(n));
            const float* rows = buffer.data() + 1;
            const auto q = random_vector(d, 9u + static_cast<unsigned>(n));
            std::vector<float> l2(count), products(count), squares(count), products_only(count);
            vdb_v3::l2_squared_rows(rows, count, q.data(), n, l2.data());
            vdb_v3::inner_product_rows(rows, count, q.data(), n, products.data(), squares.data());
            // Leaving out the squares is allowed and must not change a single bit of the products.
            vdb_v3::inner_product_rows(rows, count, q.data(), n, products_only.data(), nullptr);
            const auto inner = vdb_v3::select_inner_product(n);
            for (std::size_t r = 0; r < count; ++r) {
                const float* row = rows + r * d;
                // The references differ on purpose. Squared distances and squares follow the
                // scalar left-to-right order, whereas products follow the kernel selected for n.
                // Changing the selection rule therefore moves the products but not the other two.
                EXPECT_EQ(l2[r], vdb_v3::l2_squared(row, q.data(), n)) << r;
                EXPECT_EQ(products[r], inner(row, q.data(), n)) << r;
                EXPECT_EQ(products_only[r], products[r]) << r;
                EXPECT_EQ(squares[r], vdb_v3::inner_product(row, row, n)) << r;
            }
        }
    }
}

} // namespace

namespace {

// Comparing bits treats a NaN as equal to an identical NaN and tells -0 from 0, neither of which
// == does. Copying with memcpy avoids reading a float through an integer pointer.
std::uint32_t bits_of(float x)
{
    std::uint32_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The cosine rows kernel against the single kernels and the array functions'
// rule (√(squares) · |q|, 0 where that is 0, else the quotient), bit for
// bit: every dimension (with and without the eight-row path), row counts
// around a group of eight, rows at an odd offset of their buffer, zero rows,
// rows with a NaN or an infinite component, and a query of zeros.
TEST(distance_kernels, cosine_rows_return_the_bits_of_the_single_kernels)
{
    for (const int n : dimensions) {
        for (const bool zero_query : {false, true}) {
            for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                            std::size_t{9}, std::size_t{17}, std::size_t{40}}) {
                SCOPED_TRACE(testing::Message() << "n=" << n << " rows=" << count << " zero query=" << zero_query);
                const auto d = static_cast<std::size_t>(n);
                auto buffer = random_vector(count * d + 1, 700u + static_cast<unsigned>(n));
                float* rows = buffer.data() + 1;
                // Row 5 is the highest one altered, so more than five rows are needed, and a
                // component must exist to be overwritten. Rows 2, 4 and 5 fall inside the first
                // group of eight when there is one, and among the leftover rows when the count is
                // 7.
                if (count > 5 && d > 0) {
                    std::fill(rows + 2 * d, rows + 3 * d, 0.0f);
                    rows[4 * d + d / 2] = std::nanf("");
                    rows[5 * d] = INFINITY;
                }
                auto q = random_vector(d, 11u + static_cast<unsigned>(n));
                if (zero_query) {
                    std::fill(q.begin(), q.end(), 0.0f);
                }
                const float q_norm = std::sqrt(vdb_v3::inner_product(q.data(), q.data(), n));
                std::vector<float> out(count);
                vdb_v3::cosine_rows(rows, count, q.data(), q_norm, n, out.data());
                const auto inner = vdb_v3::select_inner_product(n);
                for (std::size_t r = 0; r < count; ++r) {
                    const float* row = rows + r * d;
                    const float norms = std::sqrt(vdb_v3::inner_product(row, row, n)) * q_norm;
                    // The norms are multiplied first and divided by once, unlike in the single
                    // cosine kernels. A NaN product is not equal to 0, so such a row takes the
                    // quotient and stays NaN. An infinite row with a zero query also ends there,
                    // as infinity times 0 is NaN.
                    const float expected = norms == 0.0f ? 0.0f : inner(row, q.data(), n) / norms;
                    EXPECT_EQ(bits_of(out[r]), bits_of(expected)) << r << ": " << out[r] << " vs " << expected;
                }
            }
        }
    }
}

TEST(distance_kernels, cosine_rows_follow_the_rule_of_the_array_functions)
{
    // Eight rows of four, the eight-row path; then the same rows alone, the
    // scalar one.
    const std::vector<float> rows = {3, 4, 0, 0, /**/ 0, 0,   0, 0, /**/ -3,       -4, 0, 0, /**/ 0, 0, 5, 0,
                                     6, 8, 0, 0, /**/ 1, NAN, 0, 0, /**/ INFINITY, 0,  0, 0, /**/ 0, 4, 0, 3};
    const float q[4] = {3, 4, 0, 0};
    // The query has norm 5. Row 0 gives 25 / (5 * 5) = 1, row 4 gives 50 / (10 * 5) = 1 and row 7
    // gives 16 / 25 = 0.64. Row 1 is 0 by the zero-norm rule, but row 3 because it is orthogonal.
    // Row 6 is infinity over infinity, hence NaN.
    const float expected[8] = {1.0f, 0.0f, -1.0f, 0.0f, 1.0f, NAN, NAN, 0.64f};
    for (const std::size_t count : {std::size_t{8}, std::size_t{1}}) {
        for (std::size_t first = 0; first < 8; first += count) {
            float out[8];
            vdb_v3::cosine_rows(rows.data() + first * 4, count, q, 5.0f, 4, out);
            for (std::size_t r = 0; r < count; ++r) {
                SCOPED_TRACE(testing::Message() << "row " << first + r << " of " << count);
                // A NaN compares unequal even to itself, so it needs a check of its own.
                if (std::isnan(expected[first + r])) {
                    EXPECT_TRUE(std::isnan(out[r]));
                } else {
                    EXPECT_FLOAT_EQ(out[r], expected[first + r]);
                }
            }
        }
    }
    // A query of zeros: every number row 0.
    const float zeros[4] = {0, 0, 0, 0};
    float out[8];
    vdb_v3::cosine_rows(rows.data(), 8, zeros, 0.0f, 4, out);
    for (std::size_t r = 0; r < 8; ++r) {
        // Rows 5 and 6 stay NaN although the query norm is 0: NaN * 0 and infinity * 0 are both
        // NaN, so the zero rule does not apply to them.
        EXPECT_EQ(std::isnan(out[r]), r == 5 || r == 6) << r;
        if (!std::isnan(out[r])) {
            EXPECT_EQ(out[r], 0.0f) << r;
        }
    }
}

} // namespace
