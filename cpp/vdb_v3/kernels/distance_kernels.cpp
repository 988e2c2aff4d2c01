/*
 * Computes squared L2, inner product and cosine over float arrays in five loop forms, and hands
 * out the form that fits a dimension. Each form combines vector_part, which works on whole groups
 * of floats, with scalar_part, which works on single ones; a Term type supplies the arithmetic.
 * The plain x16 and x4 forms ignore leftover floats, and the residual forms add them. The select
 * functions take the form from select_kernel_form, and the kernel they return is to be called with
 * the same n. Float addition depends on order, so regrouping a loop can change results.
 */
#include "vdb_v3/kernels/distance_kernels.hpp"

#include <cmath>

#include "vdb_v3/kernels/float_lanes.hpp"

namespace vdb_v3 {

namespace {

using lanes = float_lanes;

lanes load(const float* p) noexcept { return load_lanes(p); }

float reduce(lanes acc) noexcept { return sum_lanes(acc); }

// terms and term must compute the same formula, because a residual kernel adds lane results and
// single results into one sum.
struct squared_difference {
    static lanes terms(lanes a, lanes b) noexcept
    {
        const lanes d = a - b;
        return d * d;
    }
    static float term(float a, float b) noexcept
    {
        const float d = a - b;
        return d * d;
    }
};

// With the same vector passed as both arguments this yields squares, which is how the norms below
// reuse the dot product loops.
struct product {
    static lanes terms(lanes a, lanes b) noexcept { return a * b; }
    static float term(float a, float b) noexcept { return a * b; }
};

// The vector part over the first `end` floats (a multiple of 4): 16-element
// steps while they fit, then 4-element steps, all into one accumulator.
template <typename Term>
float vector_part(const float* a, const float* b, std::int32_t end) noexcept
{
    // Lane k collects elements k, k + 4, k + 8 and so on. Separate accumulators for the four loads
    // of a 16-element step would round differently.
    lanes acc = {0.0f, 0.0f, 0.0f, 0.0f};
    // For end = 20 the first loop handles elements 0 to 15 and the second handles 16 to 19.
    const std::int32_t end16 = end & ~15;
    std::int32_t i = 0;
    for (; i < end16; i += 16) {
        acc = acc + Term::terms(load(a + i), load(b + i));
        acc = acc + Term::terms(load(a + i + 4), load(b + i + 4));
        acc = acc + Term::terms(load(a + i + 8), load(b + i + 8));
        acc = acc + Term::terms(load(a + i + 12), load(b + i + 12));
    }
    for (; i < end; i += 4)
        acc = acc + Term::terms(load(a + i), load(b + i));
    return reduce(acc);
}

// Terms [begin, n) one by one, left to right.
template <typename Term>
float scalar_part(const float* a, const float* b, std::int32_t begin, std::int32_t n) noexcept
{
    // An empty range, including one made by a negative n, leaves the sum at 0.
    float sum = 0.0f;
    for (std::int32_t i = begin; i < n; ++i)
        sum += Term::term(a[i], b[i]);
    return sum;
}

// Negative dimensions have no vector part.
std::int32_t rounded16(std::int32_t n) noexcept
{
    // Clearing the low four bits rounds down: 37 gives 32 here and 36 in rounded4.
    return n > 0 ? n & ~15 : 0;
}

std::int32_t rounded4(std::int32_t n) noexcept
{
    return n > 0 ? n & ~3 : 0;
}

// Elements past the rounded length do not count: with n = 20 only the first 16 are read. The
// result is complete only when n is a multiple of 16.
template <typename Term>
float x16(const float* a, const float* b, std::int32_t n) noexcept
{
    return vector_part<Term>(a, b, rounded16(n));
}

template <typename Term>
float x4(const float* a, const float* b, std::int32_t n) noexcept
{
    return vector_part<Term>(a, b, rounded4(n));
}

// The tail is summed from zero and added once at the end. Feeding it into the running vector sum
// instead would change the rounding.
template <typename Term>
float x16_residual(const float* a, const float* b, std::int32_t n) noexcept
{
    const std::int32_t r16 = rounded16(n);
    return vector_part<Term>(a, b, r16) + scalar_part<Term>(a, b, r16, n);
}

template <typename Term>
float x4_residual(const float* a, const float* b, std::int32_t n) noexcept
{
    const std::int32_t r4 = rounded4(n);
    return vector_part<Term>(a, b, r4) + scalar_part<Term>(a, b, r4, n);
}

// vector_part for four b vectors at once; each accumulator sees exactly the
// additions of its own vector_part, in the same order.
template <typename Term>
void vector_part4(const float* a, const float* const* b, std::int32_t end, float* out) noexcept
{
    lanes acc[4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    const std::int32_t end16 = end & ~15;
    std::int32_t i = 0;
    for (; i < end16; i += 16) {
        // The loads of a are shared by all four b vectors, so each step reads a once instead of
        // four times.
        const lanes a0 = load(a + i), a1 = load(a + i + 4), a2 = load(a + i + 8), a3 = load(a + i + 12);
        // Unrolled, so that the four accumulators stay in registers.
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            acc[j] = acc[j] + Term::terms(a0, load(b[j] + i));
            acc[j] = acc[j] + Term::terms(a1, load(b[j] + i + 4));
            acc[j] = acc[j] + Term::terms(a2, load(b[j] + i + 8));
            acc[j] = acc[j] + Term::terms(a3, load(b[j] + i + 12));
        }
    }
    for (; i < end; i += 4) {
        const lanes a0 = load(a + i);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
            acc[j] = acc[j] + Term::terms(a0, load(b[j] + i));
    }
    for (int j = 0; j < 4; ++j)
        out[j] = reduce(acc[j]);
}

// The four-at-once form of a kernel whose vector part covers `vector_end(n)`
// floats and whose tail, when `tail` is set, runs to n.
template <typename Term, std::int32_t (*vector_end)(std::int32_t), bool tail>
void batch4(const float* a, const float* const* b, std::int32_t n, float* out) noexcept
{
    // vector_end has to be the rounding the single kernel of the same form uses, or the batch and
    // single results would cover different elements.
    const std::int32_t end = vector_end(n);
    vector_part4<Term>(a, b, end, out);
    if (tail)
        for (int j = 0; j < 4; ++j)
            out[j] = out[j] + scalar_part<Term>(a, b[j], end, n);
}

// Stands in for the rounding functions in the scalar form: the vector part ends at 0 and yields
// zeros, and the tail then covers the whole array.
std::int32_t nothing(std::int32_t) noexcept
{
    return 0;
}

template <typename Term>
distance_kernel4 select4(std::int32_t n) noexcept
{
    switch (select_kernel_form(n)) {
    case kernel_form::x16: return batch4<Term, rounded16, false>;
    case kernel_form::x4: return batch4<Term, rounded4, false>;
    case kernel_form::x16_residual: return batch4<Term, rounded16, true>;
    case kernel_form::x4_residual: return batch4<Term, rounded4, true>;
    case kernel_form::scalar: break;
    }
    return batch4<Term, nothing, true>;
}

// Keeps a norm above zero so that cosine can divide by it. Next to an ordinary norm it vanishes in
// rounding: 1.0f + 1e-30f is still 1.0f.
constexpr float norm_floor = 1e-30f;

float squares(const float* v, std::int32_t end) noexcept
{
    return vector_part<product>(v, v, end);
}

float tail_squares(const float* v, std::int32_t begin, std::int32_t n) noexcept
{
    return scalar_part<product>(v, v, begin, n);
}

// The residual norms' last step over the vector part's norm m.
float with_tail(float m, const float* v, std::int32_t begin, std::int32_t n) noexcept
{
    // The square and root stay even without a tail. For an all-zero vector m is 1e-30, its square
    // underflows to 0 in float, and the added floor restores 1e-30.
    if (begin >= n)
        return std::sqrt(m * m) + norm_floor;
    const float t = std::sqrt(tail_squares(v, begin, n)) + norm_floor;
    // Joins the two partial norms as the sides of a right triangle: 3 from the vector part and 4
    // from the tail give 5.
    return std::sqrt(m * m + t * t) + norm_floor;
}

float scalar_norm(const float* v, std::int32_t n) noexcept
{
    return std::sqrt(tail_squares(v, 0, n)) + norm_floor;
}

// Here the floor goes inside the root, unlike in the other norms, so an all-zero vector has norm
// 1e-15 rather than 1e-30.
float x4_norm(const float* v, std::int32_t n) noexcept
{
    return std::sqrt(squares(v, rounded4(n)) + norm_floor);
}

// (d / na) / nb, computed in that order.
float cosine(float d, float na, float nb) noexcept
{
    // Dividing by na * nb would fail for two zero vectors: 1e-30 times 1e-30 underflows to 0 in
    // float and 0 / 0 is NaN. Two divisions give 0.
    return d / na / nb;
}

// The kernel of the form the rule picks, out of one family's five.
distance_kernel select(std::int32_t n, distance_kernel x16, distance_kernel x4, distance_kernel x16_residual,
                       distance_kernel x4_residual, distance_kernel scalar) noexcept
{
    // The five kernels share one pointer type, so the compiler does not notice swapped arguments;
    // callers must keep the parameter order.
    switch (select_kernel_form(n)) {
    case kernel_form::x16: return x16;
    case kernel_form::x4: return x4;
    case kernel_form::x16_residual: return x16_residual;
    case kernel_form::x4_residual: return x4_residual;
    case kernel_form::scalar: break;
    }
    return scalar;
}

} // namespace

// No root is taken: (0, 0) and (3, 4) give 25.
float l2_squared(const float* a, const float* b, std::int32_t n)
{
    return scalar_part<squared_difference>(a, b, 0, n);
}

float l2_squared_x16(const float* a, const float* b, std::int32_t n)
{
    return x16<squared_difference>(a, b, n);
}

float l2_squared_x4(const float* a, const float* b, std::int32_t n)
{
    return x4<squared_difference>(a, b, n);
}

float l2_squared_x16_residual(const float* a, const float* b, std::int32_t n)
{
    return x16_residual<squared_difference>(a, b, n);
}

float l2_squared_x4_residual(const float* a, const float* b, std::int32_t n)
{
    return x4_residual<squared_difference>(a, b, n);
}

float inner_product(const float* a, const float* b, std::int32_t n)
{
    return scalar_part<product>(a, b, 0, n);
}

float inner_product_x16(const float* a, const float* b, std::int32_t n)
{
    return x16<product>(a, b, n);
}

float inner_product_x4(const float* a, const float* b, std::int32_t n)
{
    return x4<product>(a, b, n);
}

float inner_product_x16_residual(const float* a, const float* b, std::int32_t n)
{
    return x16_residual<product>(a, b, n);
}

float inner_product_x4_residual(const float* a, const float* b, std::int32_t n)
{
    return x4_residual<product>(a, b, n);
}

float norm_x16(const float* v, std::int32_t n)
{
    return std::sqrt(squares(v, rounded16(n))) + norm_floor;
}

float norm_x16_residual(const float* v, std::int32_t n)
{
    return with_tail(norm_x16(v, n), v, rounded16(n), n);
}

float norm_x4_residual(const float* v, std::int32_t n)
{
    return with_tail(x4_norm(v, n), v, rounded4(n), n);
}

float cosine_score(const float* a, const float* b, std::int32_t n)
{
    if (n <= 0)
        return 0.0f;
    return cosine(inner_product(a, b, n), scalar_norm(a, n), scalar_norm(b, n));
}

// The dot product and both norms use the same form, so all three cover the same elements.
float cosine_score_x16(const float* a, const float* b, std::int32_t n)
{
    return cosine(inner_product_x16(a, b, n), norm_x16(a, n), norm_x16(b, n));
}

float cosine_score_x4(const float* a, const float* b, std::int32_t n)
{
    return cosine(inner_product_x4(a, b, n), x4_norm(a, n), x4_norm(b, n));
}

float cosine_score_x16_residual(const float* a, const float* b, std::int32_t n)
{
    return cosine(inner_product_x16_residual(a, b, n), norm_x16_residual(a, n), norm_x16_residual(b, n));
}

float cosine_score_x4_residual(const float* a, const float* b, std::int32_t n)
{
    return cosine(inner_product_x4_residual(a, b, n), norm_x4_residual(a, n), norm_x4_residual(b, n));
}

// Equal directions give about 0, orthogonal ones 1 and opposite ones about 2. An empty vector
// scores 0 and so lies at distance 1.
float cosine_distance(const float* a, const float* b, std::int32_t n)
{
    return n <= 0 ? 1.0f : 1.0f - cosine_score(a, b, n);
}

float cosine_distance_x16(const float* a, const float* b, std::int32_t n)
{
    return 1.0f - cosine_score_x16(a, b, n);
}

float cosine_distance_x4(const float* a, const float* b, std::int32_t n)
{
    return 1.0f - cosine_score_x4(a, b, n);
}

float cosine_distance_x16_residual(const float* a, const float* b, std::int32_t n)
{
    return 1.0f - cosine_score_x16_residual(a, b, n);
}

float cosine_distance_x4_residual(const float* a, const float* b, std::int32_t n)
{
    return 1.0f - cosine_score_x4_residual(a, b, n);
}

distance_kernel4 select_l2_squared4(std::int32_t n) noexcept
{
    return select4<squared_difference>(n);
}

distance_kernel4 select_inner_product4(std::int32_t n) noexcept
{
    return select4<product>(n);
}

distance_kernel select_l2_squared(std::int32_t n) noexcept
{
    return select(n, l2_squared_x16, l2_squared_x4, l2_squared_x16_residual, l2_squared_x4_residual, l2_squared);
}

distance_kernel select_inner_product(std::int32_t n) noexcept
{
    return select(n, inner_product_x16, inner_product_x4, inner_product_x16_residual, inner_product_x4_residual,
                  inner_product);
}

distance_kernel select_cosine_distance(std::int32_t n) noexcept
{
    return select(n, cosine_distance_x16, cosine_distance_x4, cosine_distance_x16_residual,
                  cosine_distance_x4_residual, cosine_distance);
}

distance_kernel select_cosine_score(std::int32_t n) noexcept
{
    return select(n, cosine_score_x16, cosine_score_x4, cosine_score_x16_residual, cosine_score_x4_residual,
                  cosine_score);
}

// Returns the norm that cosine_score of the same form uses. An inner product of that form divided
// by two such norms, one after the other, therefore equals the score.
norm_kernel select_cosine_norm(std::int32_t n) noexcept
{
    switch (select_kernel_form(n)) {
    case kernel_form::x16: return norm_x16;
    case kernel_form::x4: return x4_norm;
    case kernel_form::x16_residual: return norm_x16_residual;
    case kernel_form::x4_residual: return norm_x4_residual;
    case kernel_form::scalar: break;
    }
    return scalar_norm;
}

} // namespace vdb_v3
