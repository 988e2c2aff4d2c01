/*
 * Tests the raw-buffer kernels for maxsim and Hamming distance against plain reference loops.
 * Seeded generators supply the input, so a failure repeats with the same data. Maxsim is checked
 * twice, within a tolerance against a double-precision loop and bit for bit against a loop over
 * the selected pair kernel. The remaining tests cover clamping at zero, input without a whole row
 * or code, the largest distance that fits the result type, and calls from several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "distance/distance_kernels.hpp"
#include "nd/reductions/vector_kernels.hpp"

namespace {

// The same seed gives the same values within a build, so callers pass different seeds where the
// two sides must not be alike.
std::vector<float> random_floats(std::size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = value(generator);
    }
    return v;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& x : v) {
        x = static_cast<std::uint8_t>(generator());
    }
    return v;
}

// MAXSIM computed in double precision, pair by pair.
double maxsim_reference(const std::vector<float>& q, const std::vector<float>& d, std::size_t dim)
{
    const auto dot = [dim](const float* a, const float* b) {
        double s = 0;
        for (std::size_t k = 0; k < dim; ++k) {
            s += double{a[k]} * double{b[k]};
        }
        return s;
    };
    double total = 0;
    // A trailing piece shorter than dim is never entered. dim must be above 0, since a step of 0
    // would never end the loop.
    for (std::size_t i = 0; i + dim <= q.size(); i += dim) {
        // Starting from 0 clamps the score: a query row whose cosines are all negative adds
        // nothing.
        double best = 0;
        for (std::size_t j = 0; j + dim <= d.size(); j += dim) {
            const double nq = dot(&q[i], &q[i]), nd = dot(&d[j], &d[j]);
            // Rows of zero length have no direction and are skipped, which also avoids dividing by
            // zero.
            if (nq > 0 && nd > 0) {
                best = std::max(best, dot(&q[i], &d[j]) / std::sqrt(nq) / std::sqrt(nd));
            }
        }
        total += best;
    }
    return total;
}

// The same score from the selected pair kernel alone, in float.
float maxsim_pairwise(const std::vector<float>& q, const std::vector<float>& d, std::int32_t dim)
{
    const auto dot = vdb_v3::select_inner_product(dim);
    const auto inv = [&](const float* v) {
        const float s = dot(v, v, dim);
        // An inverse of 0 makes each product with a zero row come out as 0, with no separate
        // branch in the loop below.
        return s > 0.0f ? 1.0f / std::sqrt(s) : 0.0f;
    };
    const auto w = static_cast<std::size_t>(dim);
    float total = 0.0f;
    for (std::size_t i = 0; i + w <= q.size(); i += w) {
        float best = 0.0f;
        for (std::size_t j = 0; j + w <= d.size(); j += w) {
            // The order of these multiplications matters, because the result is later compared for
            // exact equality. Regrouping the factors could change the last bits.
            best = std::max(best, dot(&q[i], &d[j], dim) * inv(&q[i]) * inv(&d[j]));
        }
        total += best;
    }
    return total;
}

// Values on both sides of 4 and 16 exercise whole groups and leftovers within a row. The list
// starts at 1 because the reference loops cannot run with 0.
const std::int32_t dimensions[] = {1, 3, 4, 5, 15, 16, 17, 128, 1000};

TEST(maxsim_kernel, matches_a_double_precision_reference_over_dimensions_and_uneven_counts)
{
    // Four by eight rows fill tiles of four exactly, nine by five leaves one row over on each
    // side, and the small counts never fill a tile.
    const struct {
        std::size_t queries, documents;
    } counts[] = {{1, 1}, {3, 7}, {4, 8}, {9, 5}, {6, 13}};
    for (const auto dim : dimensions) {
        for (const auto& c : counts) {
            SCOPED_TRACE(testing::Message()
                         << "dim=" << dim << " queries=" << c.queries << " documents=" << c.documents);
            const auto w = static_cast<std::size_t>(dim);
            // A partial trailing row on each side is ignored.
            const auto q = random_floats(c.queries * w + w / 2, 3u * static_cast<unsigned>(dim) + 1u);
            // At dimension 128 the extra pieces are 64 floats for the query and 42 for the
            // documents. At dimension 1 both are 0.
            const auto d = random_floats(c.documents * w + w / 3, 5u * static_cast<unsigned>(dim) + 2u);
            const float score = nd::impl::maxsim(q.data(), q.size(), d.data(), d.size(), dim);
            // The tolerance grows with the number of query rows, since each adds its own rounding
            // error to the total.
            EXPECT_NEAR(score, maxsim_reference(q, d, w), 1e-5 * static_cast<double>(c.queries));
            // Tiles of four by four rows add in the pair kernel's order.
            EXPECT_EQ(score, maxsim_pairwise(q, d, dim));
        }
    }
}

TEST(maxsim_kernel, scores_never_go_below_zero)
{
    const std::int32_t dim = 8;
    // Five rows along axes 0 to 4, three rows along the negatives of axes 0 to 2, and one pair
    // with a zero row, each 8 floats long.
    std::vector<float> unit(5 * 8, 0.0f), opposite(3 * 8, 0.0f), with_zero_row(2 * 8, 0.0f);
    for (std::size_t r = 0; r < 5; ++r) {
        unit[r * 8 + r] = 1.0f;
    }
    for (std::size_t r = 0; r < 3; ++r) {
        opposite[r * 8 + r] = -1.0f;
    }
    with_zero_row[0] = 2.0f; // row 0 is e0 scaled, row 1 is all zeros

    // The table refers to the vectors instead of copying them. Opposite rows meet cosines of -1
    // and 0 only, so their best is 0, while five unit rows each find themselves and give 5.
    const struct {
        const char* name;
        const std::vector<float>& query;
        const std::vector<float>& documents;
        float expected;
    } cases[] = {
        {"unit_vectors_against_themselves_count_one_each", unit, unit, 5.0f},
        {"every_document_opposite_every_query", opposite, unit, 0.0f},
        {"a_zero_query_row_adds_nothing", with_zero_row, unit, 1.0f},
        {"a_zero_document_row_matches_nothing", opposite, with_zero_row, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(nd::impl::maxsim(c.query.data(), c.query.size(), c.documents.data(), c.documents.size(), dim),
                        c.expected);
    }
}

TEST(maxsim_kernel, no_whole_row_or_no_dimension_scores_zero)
{
    const auto v = random_floats(12, 9);
    // Three floats cannot fill a row of four. The shortage is tried on the query side, then on the
    // document side, and then with dimension 0.
    EXPECT_EQ(nd::impl::maxsim(v.data(), 3, v.data(), v.size(), 4), 0.0f);
    EXPECT_EQ(nd::impl::maxsim(v.data(), v.size(), v.data(), 3, 4), 0.0f);
    EXPECT_EQ(nd::impl::maxsim(v.data(), v.size(), v.data(), v.size(), 0), 0.0f);
    EXPECT_EQ(nd::impl::maxsim_kernel({v.data(), 8}, {v.data(), 12}, 16), 0.0f);
}

// A slow bit-by-bit count that serves as the reference. The narrowing to 16 bits is exact for
// codes of up to 8191 bytes.
std::uint16_t bit_differences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n)
{
    unsigned count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            count += ((a[i] ^ b[i]) >> bit) & 1u;
        }
    }
    return static_cast<std::uint16_t>(count);
}

TEST(hamming_distances, count_the_differing_bits_of_each_code_over_code_sizes)
{
    // Includes 8 and 16 with a neighbour of each, so word-sized steps as well as leftover bytes
    // are compared.
    for (const std::size_t code_size : {1u, 3u, 7u, 8u, 12u, 16u, 17u, 32u, 100u}) {
        SCOPED_TRACE(testing::Message() << "code size " << code_size);
        const auto query = random_bytes(code_size, static_cast<unsigned>(code_size));
        // Five codes, the third equal to the query, and a partial one after.
        auto codes = random_bytes(5 * code_size + code_size / 2, 77u + static_cast<unsigned>(code_size));
        // Overwrites the code at index 2 with the query, which fixes one distance at exactly 0.
        std::copy(query.begin(), query.end(), codes.begin() + 2 * static_cast<std::ptrdiff_t>(code_size));

        const auto distances = nd::impl::hamming_distances(query.data(), code_size, codes.data(), codes.size());
        // Stops the test on a wrong size, because the loop below indexes five entries.
        ASSERT_EQ(distances.size(), 5u);
        for (std::size_t c = 0; c < 5; ++c) {
            EXPECT_EQ(distances[c], bit_differences(query.data(), codes.data() + c * code_size, code_size)) << c;
        }
        EXPECT_EQ(distances[2], 0u);
    }
}

TEST(hamming_distances, without_a_whole_code_the_result_is_empty)
{
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    // A code size of 0 gives an empty result and so does a list shorter than one code; neither is
    // an error.
    EXPECT_TRUE(nd::impl::hamming_distances(bytes, 0, bytes, 4).empty());
    EXPECT_TRUE(nd::impl::hamming_distances(bytes, 4, bytes, 3).empty());
    EXPECT_TRUE(nd::impl::hamming_distances(std::span<const std::uint8_t>(bytes, 2), {}).empty());
}

TEST(hamming_distances, the_largest_counted_code_is_exact)
{
    // 8191 bytes differ in 65528 bits, which fits in 16 bits. One more byte would make 65536,
    // which does not.
    const std::vector<std::uint8_t> zeros(8191, 0x00), ones(8191, 0xff);
    const auto distances = nd::impl::hamming_distances(zeros, ones);
    ASSERT_EQ(distances.size(), 1u);
    EXPECT_EQ(distances[0], 8191u * 8u);
}

} // namespace

namespace {

TEST(vector_kernels, threads_score_at_once_with_the_results_of_one)
{
    // The first calls race to pick the counting instruction; every thread
    // must still see the same distances and scores as a single caller.
    const auto codes = random_bytes(16 * 512, 3);
    const auto floats = random_floats(64 * 32, 4);
    constexpr int thread_count = 8;
    // One slot per thread, created before any thread starts, so the threads write to separate
    // elements and need no lock.
    std::vector<icm::vector<std::uint16_t>> distances(thread_count);
    std::vector<float> scores(thread_count);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            // t is captured by value because the loop goes on changing it. The rest is shared by
            // reference and outlives the threads, which are joined before the block ends.
            threads.emplace_back([&, t] {
                for (int round = 0; round < 50; ++round) {
                    distances[t] = nd::impl::hamming_distances(codes.data(), 16, codes.data(), codes.size());
                    scores[t] = nd::impl::maxsim(floats.data(), floats.size(), floats.data(), floats.size(), 32);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    // Computed after the join, so the threads' first calls are not preceded by one from this test.
    const auto expected = nd::impl::hamming_distances(codes.data(), 16, codes.data(), codes.size());
    const float expected_score = nd::impl::maxsim(floats.data(), floats.size(), floats.data(), floats.size(), 32);
    for (int t = 0; t < thread_count; ++t) {
        EXPECT_TRUE(distances[t] == expected) << t;
        EXPECT_EQ(scores[t], expected_score) << t;
    }
    // The 64 rows are scored against themselves, so each finds its own copy with a cosine of about
    // 1.
    EXPECT_NEAR(expected_score, 64.0f, 1e-3f);
}

} // namespace
