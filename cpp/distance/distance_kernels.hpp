#pragma once

// Distance kernels over 32-bit float vectors, shared by the array functions,
// k-means and every vector index.
//
// Each kernel is a leaf function over two caller-owned vectors of at least n
// floats (read with unaligned loads, never written); none allocates, fails or
// checks its inputs, and all may run on any thread at once. The summation
// order is part of the contract, so that a score is the same on every machine
// and through every caller:
// - scalar parts add one term at a time, left to right, into one float;
// - vector parts keep one accumulator of four lanes; a 16-element step adds
//   the four lane-wise terms of its four 4-float blocks in memory order, a
//   4-element step adds one block; the lanes are then reduced as
//   ((l0 + l1) + l2) + l3;
// - a tail is summed on its own, left to right, and added last
//   (vector part + tail).
// A 16-element step therefore gives exactly the sum of four 4-element steps.

#include <cstddef>
#include <cstdint>

namespace vdb_v3 {

// (vector a, vector b, dimension n) -> float.
using distance_kernel = float (*)(const float* a, const float* b, std::int32_t n);

// Σ (a_i − b_i)² over i < n, one term at a time; 0 when n <= 0.
float l2_squared(const float* a, const float* b, std::int32_t n);
// The same sum over the first n rounded down to a multiple of 16 only.
float l2_squared_x16(const float* a, const float* b, std::int32_t n);
// The same sum over the first n rounded down to a multiple of 4 only.
float l2_squared_x4(const float* a, const float* b, std::int32_t n);
// l2_squared_x16, plus the remaining n mod 16 terms one by one.
float l2_squared_x16_residual(const float* a, const float* b, std::int32_t n);
// l2_squared_x4, plus the remaining n mod 4 terms one by one.
float l2_squared_x4_residual(const float* a, const float* b, std::int32_t n);

// Σ a_i·b_i over i < n, one term at a time; 0 when n <= 0.
float inner_product(const float* a, const float* b, std::int32_t n);
// The same sum over the first n rounded down to a multiple of 16 only.
float inner_product_x16(const float* a, const float* b, std::int32_t n);
// 16-element steps, then 4-element steps into the same accumulator, over
// the first n rounded down to a multiple of 4.
float inner_product_x4(const float* a, const float* b, std::int32_t n);
// inner_product_x16, plus the remaining n mod 16 terms one by one.
float inner_product_x16_residual(const float* a, const float* b, std::int32_t n);
// inner_product_x4, plus the remaining n mod 4 terms one by one.
float inner_product_x4_residual(const float* a, const float* b, std::int32_t n);

// Norms for the cosine kernels. The 1e-30 terms keep every norm strictly
// positive, so that a zero vector scores 0 (distance 1) instead of dividing
// by zero; 1e-15 is the square root of 1e-30.
using norm_kernel = float (*)(const float* v, std::int32_t n);

// √(Σ v_i² over the first n rounded down to a multiple of 16) + 1e-30.
float norm_x16(const float* v, std::int32_t n);
// m = norm_x16; with a tail t = √(Σ tail v_i²) + 1e-30 and √(m² + t²) + 1e-30,
// without one √(m²) + 1e-30.
float norm_x16_residual(const float* v, std::int32_t n);
// m = √(Σ v_i² over the first n rounded down to a multiple of 4 + 1e-30), then
// as norm_x16_residual.
float norm_x4_residual(const float* v, std::int32_t n);

// 1 − (d / na) / nb: d the inner product, na and nb the norms, of the same
// form. The scalar kernel uses √(Σ v_i²) + 1e-30 and gives 1 when n <= 0; the
// 4-wide one √(Σ over the 4-wide part + 1e-30).
float cosine_distance(const float* a, const float* b, std::int32_t n);
float cosine_distance_x16(const float* a, const float* b, std::int32_t n);
float cosine_distance_x4(const float* a, const float* b, std::int32_t n);
float cosine_distance_x16_residual(const float* a, const float* b, std::int32_t n);
float cosine_distance_x4_residual(const float* a, const float* b, std::int32_t n);

// (d / na) / nb of the cosine_distance kernel of the same form, without the
// subtraction from 1; the scalar kernel gives 0 when n <= 0.
float cosine_score(const float* a, const float* b, std::int32_t n);
float cosine_score_x16(const float* a, const float* b, std::int32_t n);
float cosine_score_x4(const float* a, const float* b, std::int32_t n);
float cosine_score_x16_residual(const float* a, const float* b, std::int32_t n);
float cosine_score_x4_residual(const float* a, const float* b, std::int32_t n);

// How a dimension is split between vector steps and a scalar tail.
enum class kernel_form : std::uint8_t {
    x16,          // n a multiple of 16 (including 0)
    x4,           // otherwise n a multiple of 4
    x16_residual, // otherwise n above 16
    x4_residual,  // otherwise n above 4
    scalar,       // n of 1 to 3
};

// The one rule every caller uses to pick a kernel for a dimension; it is
// decided once per index, space or call, never per element.
constexpr kernel_form select_kernel_form(std::int32_t n) noexcept
{
    if ((n & 15) == 0) {
        return kernel_form::x16;
    }
    if ((n & 3) == 0) {
        return kernel_form::x4;
    }
    if (n > 16) {
        return kernel_form::x16_residual;
    }
    if (n > 4) {
        return kernel_form::x4_residual;
    }
    return kernel_form::scalar;
}

// The squared-L2 and inner-product kernels of the form the rule picks for n.
distance_kernel select_l2_squared(std::int32_t n) noexcept;
distance_kernel select_inner_product(std::int32_t n) noexcept;
distance_kernel select_cosine_distance(std::int32_t n) noexcept;
distance_kernel select_cosine_score(std::int32_t n) noexcept;
// The norm the cosine kernels of the form for n divide by: for n >= 1,
// select_cosine_score(n)(a, b, n) is bit for bit
// select_inner_product(n)(a, b, n) / norm(a, n) / norm(b, n), so a caller
// that scores many vectors against one can compute each norm once.
norm_kernel select_cosine_norm(std::int32_t n) noexcept;

// One vector against four at once: out[j] = kernel(a, b[j], n), bit for bit
// the value of the single kernel of the same form. The four sums run side by
// side, each in its own fixed order, so their additions overlap in time.
using distance_kernel4 = void (*)(const float* a, const float* const* b, std::int32_t n, float* out);

// The four-at-once twin of the squared-L2 or inner-product kernel that the
// rule picks for n.
distance_kernel4 select_l2_squared4(std::int32_t n) noexcept;
distance_kernel4 select_inner_product4(std::int32_t n) noexcept;

// One vector against `count` contiguous rows of n floats (row r at
// rows + r·n), each row's value bit for bit that of the single kernel named.
// Where the machine has AVX2 and n is a multiple of 4 (of 8 for the inner
// products), eight rows go side by side, one per lane (the inner products
// alone: sixteen rows, two to a register), each lane adding its terms in the
// single kernel's order, so the results do not depend on the machine.
//
// out[r] = l2_squared(row r, q, n): the squares one term at a time.
void l2_squared_rows(const float* rows, std::size_t count, const float* q, std::int32_t n, float* out) noexcept;
// out[r] = select_inner_product(n)(row r, q, n), and, when `squares` is not
// null, squares[r] = inner_product(row r, row r, n) (one term at a time).
void inner_product_rows(const float* rows, std::size_t count, const float* q, std::int32_t n, float* out,
                        float* squares) noexcept;

// The cosine similarity of the array functions of one vector against
// `count` contiguous rows of n floats, in one pass over the rows. With d the
// inner product of the form select_inner_product(n) picks and s =
// inner_product(row r, row r, n) (one term at a time), out[r] is 0 where
// √s · q_norm is 0 and d / (√s · q_norm) elsewhere (a NaN product divides),
// bit for bit; q_norm is the query's norm, the root of its squares added one
// term at a time.
void cosine_rows(const float* rows, std::size_t count, const float* q, float q_norm, std::int32_t n,
                 float* out) noexcept;

} // namespace vdb_v3
