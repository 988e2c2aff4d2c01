#include "distance/distance_kernels.hpp"

#include <immintrin.h>

#include <cmath>

#include "distance/float_lanes.hpp"

namespace vdb_v3 {

namespace {

using lanes = float_lanes;

lanes load(const float* p) noexcept
{
    return load_lanes(p);
}

float reduce(lanes acc) noexcept
{
    return sum_lanes(acc);
}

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

struct product {
    static lanes terms(lanes a, lanes b) noexcept { return a * b; }
    static float term(float a, float b) noexcept { return a * b; }
};

// The vector part over the first `end` floats (a multiple of 4): 16-element
// steps while they fit, then 4-element steps, all into one accumulator.
template <typename Term>
float vector_part(const float* a, const float* b, std::int32_t end) noexcept
{
    lanes acc = {0.0f, 0.0f, 0.0f, 0.0f};
    const std::int32_t end16 = end & ~15;
    std::int32_t i = 0;
    for (; i < end16; i += 16) {
        acc = acc + Term::terms(load(a + i), load(b + i));
        acc = acc + Term::terms(load(a + i + 4), load(b + i + 4));
        acc = acc + Term::terms(load(a + i + 8), load(b + i + 8));
        acc = acc + Term::terms(load(a + i + 12), load(b + i + 12));
    }
    for (; i < end; i += 4) {
        acc = acc + Term::terms(load(a + i), load(b + i));
    }
    return reduce(acc);
}

// Terms [begin, n) one by one, left to right.
template <typename Term>
float scalar_part(const float* a, const float* b, std::int32_t begin, std::int32_t n) noexcept
{
    float sum = 0.0f;
    for (std::int32_t i = begin; i < n; ++i) {
        sum += Term::term(a[i], b[i]);
    }
    return sum;
}

// Negative dimensions have no vector part.
std::int32_t rounded16(std::int32_t n) noexcept
{
    return n > 0 ? n & ~15 : 0;
}

std::int32_t rounded4(std::int32_t n) noexcept
{
    return n > 0 ? n & ~3 : 0;
}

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
        for (int j = 0; j < 4; ++j) {
            acc[j] = acc[j] + Term::terms(a0, load(b[j] + i));
        }
    }
    for (int j = 0; j < 4; ++j) {
        out[j] = reduce(acc[j]);
    }
}

// The four-at-once form of a kernel whose vector part covers `vector_end(n)`
// floats and whose tail, when `tail` is set, runs to n.
template <typename Term, std::int32_t (*vector_end)(std::int32_t), bool tail>
void batch4(const float* a, const float* const* b, std::int32_t n, float* out) noexcept
{
    const std::int32_t end = vector_end(n);
    vector_part4<Term>(a, b, end, out);
    if (tail) {
        for (int j = 0; j < 4; ++j) {
            out[j] = out[j] + scalar_part<Term>(a, b[j], end, n);
        }
    }
}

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
    if (begin >= n) {
        return std::sqrt(m * m) + norm_floor;
    }
    const float t = std::sqrt(tail_squares(v, begin, n)) + norm_floor;
    return std::sqrt(m * m + t * t) + norm_floor;
}

float scalar_norm(const float* v, std::int32_t n) noexcept
{
    return std::sqrt(tail_squares(v, 0, n)) + norm_floor;
}

float x4_norm(const float* v, std::int32_t n) noexcept
{
    return std::sqrt(squares(v, rounded4(n)) + norm_floor);
}

// (d / na) / nb, computed in that order.
float cosine(float d, float na, float nb) noexcept
{
    return d / na / nb;
}

// The kernel of the form the rule picks, out of one family's five.
distance_kernel select(std::int32_t n, distance_kernel x16, distance_kernel x4, distance_kernel x16_residual,
                       distance_kernel x4_residual, distance_kernel scalar) noexcept
{
    switch (select_kernel_form(n)) {
    case kernel_form::x16: return x16;
    case kernel_form::x4: return x4;
    case kernel_form::x16_residual: return x16_residual;
    case kernel_form::x4_residual: return x4_residual;
    case kernel_form::scalar: break;
    }
    return scalar;
}

// The rows kernels without AVX2: four rows at a time through the single
// kernels' own loops, so that their chains of additions overlap.
void l2_squared_rows_generic(const float* rows, std::size_t count, const float* q, std::int32_t n, float* out) noexcept
{
    const auto d = static_cast<std::size_t>(n > 0 ? n : 0);
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const float* a = rows + r * d;
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (std::size_t i = 0; i < d; ++i) {
            s0 += squared_difference::term(a[i], q[i]);
            s1 += squared_difference::term(a[d + i], q[i]);
            s2 += squared_difference::term(a[2 * d + i], q[i]);
            s3 += squared_difference::term(a[3 * d + i], q[i]);
        }
        out[r] = s0;
        out[r + 1] = s1;
        out[r + 2] = s2;
        out[r + 3] = s3;
    }
    for (; r < count; ++r) {
        out[r] = scalar_part<squared_difference>(rows + r * d, q, 0, n);
    }
}

void inner_product_rows_generic(const float* rows, std::size_t count, const float* q, std::int32_t n, float* out,
                                float* squares_out, distance_kernel inner) noexcept
{
    const auto d = static_cast<std::size_t>(n > 0 ? n : 0);
    for (std::size_t r = 0; r < count; ++r) {
        const float* a = rows + r * d;
        out[r] = inner(a, q, n);
        if (squares_out != nullptr) {
            squares_out[r] = scalar_part<product>(a, a, 0, n);
        }
    }
}

// Eight rows of eight floats each, in: row k in r[k]; out: r[k] holds the
// k-th float of every row, row 0 in lane 0.
__attribute__((target("avx2"))) inline void transpose8(__m256* r) noexcept
{
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// How many groups of eight rows ahead the row kernels ask for memory: the
// rows are read once, from memory, and the eight interleaved streams of a
// group are more than the hardware prefetchers follow well.
constexpr std::size_t prefetch_groups = 4;

// Floats [i, i + 8) of eight rows d floats apart, one column per register.
// A group of eight rows spans 8·d floats, its columns d / 8 steps: each
// step asks for 64 floats (four cache lines) of the group `prefetch_groups`
// ahead, so that the whole of it is asked for by the group's last step.
// Prefetches past the rows' end are harmless hints.
__attribute__((target("avx2"))) inline void load_columns(const float* a, std::size_t d, std::size_t i,
                                                         __m256* c) noexcept
{
    const char* ahead = reinterpret_cast<const char*>(a + prefetch_groups * 8 * d + 8 * i);
    _mm_prefetch(ahead, _MM_HINT_T0);
    _mm_prefetch(ahead + 64, _MM_HINT_T0);
    _mm_prefetch(ahead + 128, _MM_HINT_T0);
    _mm_prefetch(ahead + 192, _MM_HINT_T0);
    for (int k = 0; k < 8; ++k) {
        c[k] = _mm256_loadu_ps(a + static_cast<std::size_t>(k) * d + i);
    }
    transpose8(c);
}

// Floats [i, i + 4) of eight rows d floats apart, one column per register,
// row j in lane j: rows j and j + 4 are loaded into the halves of one
// register, and a transpose within the halves does the rest. Against
// load_columns' full transpose this takes no permute across the halves.
// Asks for the two cache lines of the group `prefetch_groups` ahead that
// the step's share of it is (a group spans 32·d bytes over d / 4 steps).
__attribute__((target("avx2"))) inline void load_half_columns(const float* a, std::size_t d, std::size_t i,
                                                              __m256* c) noexcept
{
    const char* ahead = reinterpret_cast<const char*>(a + prefetch_groups * 8 * d + 8 * i);
    _mm_prefetch(ahead, _MM_HINT_T0);
    _mm_prefetch(ahead + 64, _MM_HINT_T0);
    for (std::size_t k = 0; k < 4; ++k) {
        c[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a + k * d + i)),
                                    _mm_loadu_ps(a + (k + 4) * d + i), 1);
    }
    const __m256 t0 = _mm256_unpacklo_ps(c[0], c[1]);
    const __m256 t1 = _mm256_unpackhi_ps(c[0], c[1]);
    const __m256 t2 = _mm256_unpacklo_ps(c[2], c[3]);
    const __m256 t3 = _mm256_unpackhi_ps(c[2], c[3]);
    c[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    c[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    c[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    c[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Eight rows at a time, one per lane; each lane subtracts, squares and adds
// its row's terms one by one, as l2_squared does (no fused multiply-add:
// this function's target has none). d is a multiple of 4.
__attribute__((target("avx2"))) void l2_squared_rows_avx2(const float* rows, std::size_t count, const float* q,
                                                          std::size_t d, float* out) noexcept
{
    std::size_t r = 0;
    for (; r + 8 <= count; r += 8) {
        const float* a = rows + r * d;
        __m256 sum = _mm256_setzero_ps();
        for (std::size_t i = 0; i < d; i += 4) {
            __m256 c[4];
            load_half_columns(a, d, i, c);
#pragma GCC unroll 4
            for (std::size_t k = 0; k < 4; ++k) {
                const __m256 t = _mm256_sub_ps(c[k], _mm256_broadcast_ss(q + i + k));
                sum = _mm256_add_ps(sum, _mm256_mul_ps(t, t));
            }
        }
        _mm256_storeu_ps(out + r, sum);
    }
    for (; r < count; ++r) {
        out[r] = scalar_part<squared_difference>(rows + r * d, q, 0, static_cast<std::int32_t>(d));
    }
}

// Sixteen rows at a time without a transpose, two rows to a register: the
// low half holds one row's 4-float block, the high half the next row's
// block at the same place, so each half is the single kernel's 4-lane
// accumulator of its own row, its blocks added in memory order. Eight such
// registers keep the additions of sixteen rows in flight. Each step reads
// 8 floats of both rows of a pair whole and pairs their blocks up with two
// lane permutes, fewer instructions than loading every block into its half
// apart, and asks for the cache lines of the next group (a group's rows lie
// one after the other). The lanes are reduced as ((l0 + l1) + l2) + l3, as
// the single kernel reduces them; d is a multiple of 8. Returns the rows
// done.
__attribute__((target("avx2"))) std::size_t inner_product_pairs_avx2(const float* rows, std::size_t count,
                                                                     const float* q, std::size_t d, float* out) noexcept
{
    constexpr std::size_t group = 16;
    std::size_t r = 0;
    for (; r + group <= count; r += group) {
        const float* a = rows + r * d;
        const char* next = reinterpret_cast<const char*>(a + group * d);
        __m256 acc[group / 2];
        for (auto& x : acc) {
            x = _mm256_setzero_ps();
        }
        // A group spans 16·d floats, d cache lines, over d / 8 steps: eight
        // lines of the next group per step.
        for (std::size_t i = 0; i < d; i += 8) {
            const char* line = next + i * 64;
            for (std::size_t l = 0; l < 8; ++l) {
                _mm_prefetch(line + l * 64, _MM_HINT_T0);
            }
            const __m256 first = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + i));
            const __m256 second = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + i + 4));
            for (std::size_t k = 0; k < group / 2; ++k) {
                const float* low = a + 2 * k * d + i;
                const __m256 x = _mm256_loadu_ps(low);
                const __m256 y = _mm256_loadu_ps(low + d);
                // Blocks i of both rows, then blocks i + 4 of both.
                acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_permute2f128_ps(x, y, 0x20), first));
                acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_permute2f128_ps(x, y, 0x31), second));
            }
        }
        for (std::size_t k = 0; k < group / 2; ++k) {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, acc[k]);
            out[r + 2 * k] = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
            out[r + 2 * k + 1] = ((lanes[4] + lanes[5]) + lanes[6]) + lanes[7];
        }
    }
    return r;
}

// The 4-lane order of the vector kernels, eight rows side by side: float i
// of a row goes to accumulator i mod 4, 4-float blocks in memory order, and
// the four are reduced as ((l0 + l1) + l2) + l3. For d a multiple of 8, the
// forms x16 and x4 have no tail and this is their whole sum.
__attribute__((target("avx2"))) void inner_product_rows_avx2(const float* rows, std::size_t count, const float* q,
                                                             std::size_t d, float* out, float* squares_out,
                                                             distance_kernel inner) noexcept
{
    // Without squares, groups of sixteen rows go the faster way; the rows
    // left, eight at a time as below.
    std::size_t r = squares_out == nullptr ? inner_product_pairs_avx2(rows, count, q, d, out) : 0;
    for (; r + 8 <= count; r += 8) {
        const float* a = rows + r * d;
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        __m256 sq = _mm256_setzero_ps();
        for (std::size_t i = 0; i < d; i += 8) {
            __m256 c[8];
            load_columns(a, d, i, c);
            // Unrolled, so that the accumulators stay in registers: a loop
            // over k indexes them and keeps them in memory, each addition
            // then waiting on a store of the one before.
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                const __m256 b = _mm256_broadcast_ss(q + i + static_cast<std::size_t>(k));
                acc[k & 3] = _mm256_add_ps(acc[k & 3], _mm256_mul_ps(c[k], b));
            }
            if (squares_out != nullptr) {
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) {
                    sq = _mm256_add_ps(sq, _mm256_mul_ps(c[k], c[k]));
                }
            }
        }
        _mm256_storeu_ps(out + r, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), acc[2]), acc[3]));
        if (squares_out != nullptr) {
            _mm256_storeu_ps(squares_out + r, sq);
        }
    }
    inner_product_rows_generic(rows + r * d, count - r, q, static_cast<std::int32_t>(d), out + r,
                               squares_out != nullptr ? squares_out + r : nullptr, inner);
}

// The cosine of the array functions from a row's inner product, its sum of
// squares and the query's norm.
float cosine_of(float dot, float squares, float q_norm) noexcept
{
    const float norms = std::sqrt(squares) * q_norm;
    return norms == 0.0f ? 0.0f : dot / norms;
}

// The cosine of the array functions from a row's inner product, its sum of
// squares and the query's norm, eight rows at once: √squares · q_norm, then
// 0 where that product is 0 and the quotient elsewhere (a NaN product
// divides). Each step is correctly rounded, as the scalar form's.
__attribute__((target("avx2"))) inline __m256 cosine_lanes(__m256 dot, __m256 squares, __m256 q_norm) noexcept
{
    const __m256 norms = _mm256_mul_ps(_mm256_sqrt_ps(squares), q_norm);
    const __m256 zero = _mm256_cmp_ps(norms, _mm256_setzero_ps(), _CMP_EQ_OQ);
    return _mm256_blendv_ps(_mm256_div_ps(dot, norms), _mm256_setzero_ps(), zero);
}

// Eight rows at a time, one per lane, in one pass over each row: float i of
// a row goes into the inner product's accumulator i mod 4 (4-float blocks in
// memory order, reduced as ((l0 + l1) + l2) + l3, the order of the vector
// kernels when n is a multiple of 4) and into the row's sum of squares, one
// term after another; the score then comes out of the registers. d is a
// multiple of 4. Returns the rows done.
__attribute__((target("avx2"))) std::size_t cosine_rows_avx2(const float* rows, std::size_t count, const float* q,
                                                             float q_norm, std::size_t d, float* out) noexcept
{
    const __m256 norm = _mm256_set1_ps(q_norm);
    std::size_t r = 0;
    for (; r + 8 <= count; r += 8) {
        const float* a = rows + r * d;
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        __m256 sq = _mm256_setzero_ps();
        for (std::size_t i = 0; i < d; i += 4) {
            __m256 c[4];
            load_half_columns(a, d, i, c);
            // Unrolled, so that the accumulators stay in registers.
#pragma GCC unroll 4
            for (std::size_t k = 0; k < 4; ++k) {
                const __m256 b = _mm256_broadcast_ss(q + i + k);
                acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(c[k], b));
                sq = _mm256_add_ps(sq, _mm256_mul_ps(c[k], c[k]));
            }
        }
        const __m256 dot = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), acc[2]), acc[3]);
        _mm256_storeu_ps(out + r, cosine_lanes(dot, sq, norm));
    }
    return r;
}

bool has_avx2() noexcept
{
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

} // namespace

void l2_squared_rows(const float* rows, std::size_t count, const float* q, std::int32_t n, float* out) noexcept
{
    if (n > 0 && n % 4 == 0 && has_avx2()) {
        l2_squared_rows_avx2(rows, count, q, static_cast<std::size_t>(n), out);
        return;
    }
    l2_squared_rows_generic(rows, count, q, n, out);
}

void inner_product_rows(const float* rows, std::size_t count, const float* q, std::int32_t n, float* out,
                        float* squares) noexcept
{
    const distance_kernel inner = select_inner_product(n);
    if (n > 0 && n % 8 == 0 && has_avx2()) {
        inner_product_rows_avx2(rows, count, q, static_cast<std::size_t>(n), out, squares, inner);
        return;
    }
    inner_product_rows_generic(rows, count, q, n, out, squares, inner);
}

void cosine_rows(const float* rows, std::size_t count, const float* q, float q_norm, std::int32_t n,
                 float* out) noexcept
{
    std::size_t r = 0;
    if (n > 0 && n % 4 == 0 && has_avx2()) {
        r = cosine_rows_avx2(rows, count, q, q_norm, static_cast<std::size_t>(n), out);
    }
    const distance_kernel inner = select_inner_product(n);
    const auto d = static_cast<std::size_t>(n > 0 ? n : 0);
    for (; r < count; ++r) {
        const float* a = rows + r * d;
        out[r] = cosine_of(inner(a, q, n), scalar_part<product>(a, a, 0, n), q_norm);
    }
}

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
    if (n <= 0) {
        return 0.0f;
    }
    return cosine(inner_product(a, b, n), scalar_norm(a, n), scalar_norm(b, n));
}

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
    return select(n, cosine_distance_x16, cosine_distance_x4, cosine_distance_x16_residual, cosine_distance_x4_residual,
                  cosine_distance);
}

distance_kernel select_cosine_score(std::int32_t n) noexcept
{
    return select(n, cosine_score_x16, cosine_score_x4, cosine_score_x16_residual, cosine_score_x4_residual,
                  cosine_score);
}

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
