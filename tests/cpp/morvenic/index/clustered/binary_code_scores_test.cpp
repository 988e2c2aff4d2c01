/*
 * Checks the scores given to packed sign codes, one bit per dimension, against a query vector.
 * Random codes are compared with a slow double-precision reference, a hand-made code and its
 * complement pin the two extremes, and inputs too short for one whole code must give an empty
 * result. Lower scores mean closer agreement in sign.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "morvenic/index/clustered/binary_code_scores.hpp"

namespace {

// Minus the inner product of the query with the code's ±1 values over the
// query's squared norm, in double precision, bit by bit.
double reference_score(const std::vector<float>& q, const std::uint8_t* code)
{
    double inner = 0, squared = 0;
    for (std::size_t k = 0; k < q.size(); ++k) {
        squared += double{q[k]} * double{q[k]};
        // The squared norm is added before this skip, so with 15 dimensions k = 8 to 14 still
        // count in the divisor but not in the inner product.
        if (k / 8 * 8 + 8 > q.size()) {
            continue; // dimensions past the last whole byte have no bit
        }
        // The highest bit of a byte is its first dimension: k = 9 reads bit 6 of code[1].
        const bool set = (code[k / 8] >> (7 - k % 8)) & 1u;
        inner += set ? q[k] : -q[k];
    }
    return -inner / squared;
}

TEST(binary_code_scores, match_a_bitwise_reference_over_dimensions)
{
    std::mt19937 generator(17);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const std::int32_t dim : {8, 15, 16, 17, 128, 1000}) {
        SCOPED_TRACE(dim);
        std::vector<float> q(static_cast<std::size_t>(dim));
        for (auto& x : q) {
            x = value(generator);
        }
        const std::size_t m = static_cast<std::size_t>(dim) / 8;
        // Six codes and a partial one, which is ignored.
        std::vector<std::uint8_t> codes(6 * m + m / 2);
        for (auto& b : codes) {
            b = static_cast<std::uint8_t>(generator());
        }
        const auto scores = morvenic::impl::binary_code_scores(q.data(), dim, codes.data(), codes.size());
        // Must stop here on a mismatch, since the loop indexes six scores.
        ASSERT_EQ(scores.size(), 6u);
        for (std::size_t c = 0; c < 6; ++c) {
            EXPECT_NEAR(scores[c], reference_score(q, codes.data() + c * m), 1e-5) << c;
        }
    }
}

TEST(binary_code_scores, a_code_agreeing_in_every_sign_scores_minus_the_l1_norm_over_the_squared_norm)
{
    const std::vector<float> q = {0.5f, -1.0f, 2.0f, -0.25f, 1.0f, 1.0f, -3.0f, 0.75f};
    std::uint8_t agreeing = 0, opposing = 0;
    float l1 = 0, squared = 0;
    for (std::size_t k = 0; k < q.size(); ++k) {
        if (q[k] > 0) {
            agreeing |= static_cast<std::uint8_t>(1u << (7 - k));
        }
        l1 += std::fabs(q[k]);
        squared += q[k] * q[k];
    }
    // The complement is computed as an int, so the cast keeps its low byte: 0xAD becomes 0x52.
    opposing = static_cast<std::uint8_t>(~agreeing);
    const std::uint8_t codes[] = {agreeing, opposing};
    const auto scores = morvenic::impl::binary_code_scores(q.data(), 8, codes, 2);
    ASSERT_EQ(scores.size(), 2u);
    // Here l1 is 9.5 and squared 16.875, giving about -0.563.
    EXPECT_FLOAT_EQ(scores[0], -l1 / squared);
    EXPECT_FLOAT_EQ(scores[1], l1 / squared);
}

TEST(binary_code_scores, no_whole_code_gives_no_scores)
{
    const std::vector<float> q(16, 1.0f);
    const std::uint8_t codes[3] = {1, 2, 3};
    EXPECT_TRUE(morvenic::impl::binary_code_scores(q.data(), 16, codes, 1).empty());
    // Below 8 dimensions a code has zero bytes, so the byte count cannot be divided by its length.
    EXPECT_TRUE(morvenic::impl::binary_code_scores(q.data(), 7, codes, 3).empty());
    EXPECT_TRUE(morvenic::impl::binary_code_scores(q.data(), 0, codes, 3).empty());
}

} // namespace
