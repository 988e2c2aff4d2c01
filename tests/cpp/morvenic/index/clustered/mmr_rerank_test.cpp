// Maximal-marginal-relevance picks checked against a reference written here
// in double precision from the rule itself: each pick maximises
// 0.6 · cos(q, c) − 0.4 · max(0, cos(c, p) over the picks p so far).
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/index/clustered/mmr_rerank.hpp"

namespace {

using morvenic::impl::mmr_rerank;
using vec = std::vector<float>;

icm::vector<icm::vector<float>> candidates_of(const std::vector<vec>& rows)
{
    icm::vector<icm::vector<float>> out;
    for (const auto& r : rows) {
        out.emplace_back(r.begin(), r.end());
    }
    return out;
}

double cosine(const vec& a, const vec& b)
{
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa == 0 || bb == 0 ? 0.0 : ab / std::sqrt(aa) / std::sqrt(bb);
}

struct reference_pick {
    std::int32_t position;
    double score;
    // How far the pick's score stood above the runner-up's.
    double margin;
};

std::vector<reference_pick> reference_mmr(const vec& q, const std::vector<vec>& c, std::size_t k)
{
    std::vector<reference_pick> picks;
    std::vector<bool> taken(c.size(), false);
    while (picks.size() < std::min(k, c.size())) {
        double best = -1.0, second = -1.0;
        std::int32_t at = -1;
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (taken[i]) {
                continue;
            }
            double m = 0.0;
            for (const auto& p : picks) {
                m = std::max(m, cosine(c[i], c[static_cast<std::size_t>(p.position)]));
            }
            const double s = 0.6 * cosine(q, c[i]) - 0.4 * m;
            if (at < 0 || s > best) {
                second = at < 0 ? second : best;
                best = s;
                at = static_cast<std::int32_t>(i);
            } else if (s > second) {
                second = s;
            }
        }
        taken[static_cast<std::size_t>(at)] = true;
        picks.push_back({at, best, best - second});
    }
    return picks;
}

vec random_vector(std::mt19937& gen, std::size_t d)
{
    std::normal_distribution<float> normal;
    vec v(d);
    for (auto& x : v) {
        x = normal(gen);
    }
    return v;
}

// Every dimension form of the kernels: scalar, short, 4-lane, general and
// 16-lane.
TEST(mmr_rerank, picks_and_scores_follow_the_rule_for_every_kernel_form)
{
    for (const std::int32_t d : {3, 7, 12, 33, 64}) {
        SCOPED_TRACE("d = " + std::to_string(d));
        std::mt19937 gen(static_cast<unsigned>(d));
        const auto q = random_vector(gen, static_cast<std::size_t>(d));
        std::vector<vec> rows;
        // Near-copies of a few directions, so that diversity changes the
        // order that relevance alone would give.
        for (int base = 0; base < 5; ++base) {
            const auto centre = random_vector(gen, static_cast<std::size_t>(d));
            for (int copy = 0; copy < 4; ++copy) {
                auto v = random_vector(gen, static_cast<std::size_t>(d));
                for (std::size_t i = 0; i < v.size(); ++i) {
                    v[i] = centre[i] + 0.05f * v[i];
                }
                rows.push_back(v);
            }
        }
        const auto expected = reference_mmr(q, rows, 8);
        const auto got = mmr_rerank(q.data(), candidates_of(rows), d, 8);
        ASSERT_EQ(got.positions.size(), expected.size());
        ASSERT_EQ(got.scores.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("pick " + std::to_string(i));
            EXPECT_NEAR(got.scores[i], expected[i].score, 1e-5);
            // Only a near tie may go either way in single precision.
            if (expected[i].margin > 1e-4) {
                EXPECT_EQ(got.positions[i], expected[i].position);
            } else {
                break;
            }
        }
    }
}

TEST(mmr_rerank, edge_cases)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct edge {
        std::string name;
        vec query;
        std::vector<vec> rows;
        std::int32_t k;
        std::vector<std::int32_t> positions;
        std::vector<float> scores;
    };
    const std::vector<edge> cases = {
        {"k 0", {1, 0}, {{1, 0}, {0, 1}}, 0, {}, {}},
        {"no candidates", {1, 0}, {}, 3, {}, {}},
        // Equal relevance: the lowest position first.
        {"k 1 tie", {1, 0}, {{0, 1}, {2, 0}, {1, 0}}, 1, {1}, {0.6f}},
        // The copy of the first pick scores 0.6 − 0.4 = 0.2, still above the
        // orthogonal row (0); the opposed row scores −0.6.
        {"identical candidates", {1, 0}, {{1, 0}, {1, 0}, {0, 1}, {-1, 0}}, 4, {0, 1, 2, 3}, {0.6f, 0.2f, 0.0f, -0.6f}},
        // Relevance alone would take the copy second; it waits for the row
        // unlike the first pick: 0.6 · 0.7071 − 0.4 · 1 ≈ 0.0243.
        {"a copy waits for a different row",
         {1, 1},
         {{1, 0}, {1, 0}, {0, 1}},
         3,
         {0, 2, 1},
         {0.42426407f, 0.42426407f, 0.02426407f}},
        // Opposed to the first pick: its diversity term is 0, not a bonus.
        {"negative similarity",
         {1, 0},
         {{1, 0.5f}, {0.3f, -1}},
         2,
         {0, 1},
         {float(0.6 / std::sqrt(1.25)), float(0.6 * 0.3 / std::sqrt(1.09))}},
        {"zero vector", {1, 0}, {{0, 0}, {-1, 0}}, 2, {0, 1}, {0.0f, -0.6f}},
        // No score beats −1: the first unpicked candidate, at −1.
        {"NaN relevance", {1, 0}, {{nan, 0}, {nan, 1}}, 2, {0, 1}, {-1.0f, -1.0f}},
        {"k above the count", {1, 0}, {{0, 1}, {1, 0}}, 5, {1, 0}, {0.6f, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = mmr_rerank(c.query.data(), candidates_of(c.rows), 2, c.k);
        ASSERT_EQ(std::vector<std::int32_t>(got.positions.begin(), got.positions.end()), c.positions);
        ASSERT_EQ(got.scores.size(), c.scores.size());
        for (std::size_t i = 0; i < c.scores.size(); ++i) {
            EXPECT_NEAR(got.scores[i], c.scores[i], 1e-6);
        }
    }
}

TEST(mmr_rerank, a_negative_k_is_refused_before_any_pick)
{
    const vec q{1, 0};
    EXPECT_THROW((void)mmr_rerank(q.data(), candidates_of({{1, 0}}), 2, -1), std::length_error);
}

} // namespace
