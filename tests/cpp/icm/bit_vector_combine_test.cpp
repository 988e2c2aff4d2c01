/*
 * Checks that the different implementations of AND and OR on bit vectors give the same bits. The
 * loop over whole words is first compared with a model that works bit by bit, and then serves as
 * the reference for the 128-bit, 256-bit, chosen and operator forms. The second test covers
 * operands of different lengths. The paths change their first operand in place, so each run works
 * on a copy.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_features.hpp"
#include "icm/bit_vector.hpp"

namespace {

using combine_path = void (*)(icm::bit_vector&, const icm::bit_vector&);

struct path_case {
    std::string name;
    combine_path path;
    // Selects the reference result: AND when true, OR when false.
    bool conjunction;
    bool needs_avx2;
};

// The density is the chance of each bit being 1, so it must lie between 0 and 1.
icm::bit_vector random_bits(std::size_t n, std::mt19937_64& rng, double density)
{
    std::bernoulli_distribution set(density);
    icm::bit_vector bits(n);
    for (std::size_t k = 0; k < n; ++k) {
        bits.set(k, set(rng));
    }
    return bits;
}

// The bits one at a time, as a plain model of AND and OR.
std::vector<bool> combined_model(const icm::bit_vector& x, const icm::bit_vector& y, bool conjunction)
{
    std::vector<bool> out(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        out[k] = conjunction ? (x.test(k) && y.test(k)) : (x.test(k) || y.test(k));
    }
    return out;
}

std::vector<bool> bits_of(const icm::bit_vector& x)
{
    std::vector<bool> out(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        out[k] = x.test(k);
    }
    return out;
}

TEST(bit_vector_combine, every_path_gives_the_word_loop_bits_for_lengths_0_to_300)
{
    const std::vector<path_case> paths = {
        {"and, 256-bit", &icm::bit_vector::and_assign_avx2, true, true},
        {"or, 256-bit", &icm::bit_vector::or_assign_avx2, false, true},
        {"and, 128-bit", &icm::bit_vector::and_assign_128, true, false},
        {"or, 128-bit", &icm::bit_vector::or_assign_128, false, false},
        {"and, chosen", &icm::bit_vector::and_assign, true, false},
        {"or, chosen", &icm::bit_vector::or_assign, false, false},
        {"and, operator", [](icm::bit_vector& x, const icm::bit_vector& y) { x &= y; }, true, false},
        {"or, operator", [](icm::bit_vector& x, const icm::bit_vector& y) { x |= y; }, false, false},
    };
    // This machine's processor runs the 256-bit path; one without AVX2
    // would only be able to check the others.
    ASSERT_TRUE(base::cpu_features().avx2) << "the 256-bit path cannot be checked on this processor";
    // The fixed seed gives the same vectors in each run, so a failure can be repeated.
    std::mt19937_64 rng(20261229);
    // Up to 300 bits take 5 words, so the lengths include whole 128-bit and 256-bit blocks as well
    // as leftover words and partly used last words.
    for (std::size_t n = 0; n <= 300; ++n) {
        for (const double density : {0.1, 0.5, 0.9}) {
            const icm::bit_vector x = random_bits(n, rng, density);
            // The densities complement each other, so a sparse vector meets a dense one in either
            // order.
            const icm::bit_vector y = random_bits(n, rng, 1.0 - density);
            icm::bit_vector by_and_words = x;
            icm::bit_vector::and_assign_words(by_and_words, y);
            icm::bit_vector by_or_words = x;
            icm::bit_vector::or_assign_words(by_or_words, y);
            // An assertion, since comparing the paths with a wrong reference would tell nothing.
            ASSERT_EQ(bits_of(by_and_words), combined_model(x, y, true)) << n;
            ASSERT_EQ(bits_of(by_or_words), combined_model(x, y, false)) << n;
            for (const auto& p : paths) {
                SCOPED_TRACE(p.name + ", " + std::to_string(n) + " bits");
                icm::bit_vector got = x;
                p.path(got, y);
                EXPECT_EQ(got, p.conjunction ? by_and_words : by_or_words);
                EXPECT_EQ(got.size(), n);
            }
        }
    }
}

TEST(bit_vector_combine, a_longer_operand_leaves_the_words_past_the_shorter_one)
{
    // x has 5 words, y 3: the paths combine words 0 to 2 and leave 3 and 4.
    icm::bit_vector x(300, true);
    icm::bit_vector y(150, false);
    y.set(3);
    y.set(149);
    for (const combine_path path : {&icm::bit_vector::and_assign_avx2, &icm::bit_vector::and_assign_128,
                                    &icm::bit_vector::and_assign_words, &icm::bit_vector::and_assign}) {
        icm::bit_vector got = x;
        path(got, y);
        // Bits 3 and 149 survive in the combined words, and bits 192 to 299 are left as they were:
        // 2 + 108 = 110.
        EXPECT_EQ(got.count(), 2U + (300U - 192U));
        EXPECT_TRUE(got.test(3));
        EXPECT_TRUE(got.test(149));
        // Bit 150 is past the end of y but still in its third word. The unused bits there are 0,
        // so the AND clears bits 150 to 191 of the longer vector.
        EXPECT_FALSE(got.test(150));
        EXPECT_TRUE(got.test(192));
        EXPECT_TRUE(got.test(299));
    }
}

} // namespace
