/*
 * Checks k-means clustering through cluster_now, which returns its result directly, and through
 * cluster, whose result arrives as an asynchronous value. Tests mostly build rows with groups,
 * pack them into one array with float_rows or buffer_of, and read rows and centres back with
 * row_of. Expected values come from plain models written here, from the input itself, or from a
 * second run that differs only in how the rows are stored or where the work runs. Random rows come
 * from fixed seeds, so a failure can be repeated. The kmeans_job tests swap the general background
 * queue and put the previous one back afterwards.
 */
#include "algos/kmeans_clustering.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "base/f16.hpp"
#include "distance/exceptions.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/kinds/vector_array.hpp"

namespace {

using algos::kmeans_clustering::cluster;
using algos::kmeans_clustering::cluster_now;
using algos::kmeans_clustering::distance_type;
using algos::kmeans_clustering::result_t;
using algos::kmeans_clustering::row_order;

using matrix = std::vector<std::vector<float>>;

// Packs the rows one after another into a single row-major buffer. The width is read from the
// first row alone, so all rows must have its length, or the shape would not match the number of
// values. An empty matrix gives shape {0, 0}.
nd::array float_rows(const matrix& rows)
{
    icm::vector<float> values;
    for (const auto& r : rows) {
        values.insert(values.end(), r.begin(), r.end());
    }
    const auto d = rows.empty() ? 0 : static_cast<std::int64_t>(rows[0].size());
    return nd::impl::make_vector_array_with_shape<float>(std::move(values),
                                                         icm::shape{static_cast<std::int64_t>(rows.size()), d});
}

// Gives a one-dimensional array, used as one element of a dynamic array of rows and, by itself, as
// an input with too few dimensions.
nd::array float_row(const std::vector<float>& r)
{
    icm::vector<float> values(r.begin(), r.end());
    return nd::impl::make_vector_array_with_shape<float>(std::move(values),
                                                         icm::shape{static_cast<std::int64_t>(r.size())});
}

// Copies row i out of a two-dimensional float32 array, which must hold its values row by row: with
// d = 3, row 2 is values 6 to 8. The index is not checked, so callers keep i below shape()[0]. The
// copy lets rows be compared with a plain ==.
std::vector<float> row_of(const nd::array& m, std::uint64_t i)
{
    const auto d = static_cast<std::uint64_t>(m.shape()[1]);
    const auto data = m.typed_data<float>();
    return {data.begin() + static_cast<std::ptrdiff_t>(i * d), data.begin() + static_cast<std::ptrdiff_t>((i + 1) * d)};
}

// Tight groups of `per_group` rows around the given centres.
matrix groups(const matrix& centres, int per_group, float spread, unsigned seed)
{
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> noise(-spread, spread);
    matrix rows;
    // The centres are the inner loop, so the groups are interleaved: with three centres, row i
    // belongs to centre i % 3, and per_group = 30 gives 90 rows. No stretch of the input holds a
    // single group.
    for (int i = 0; i < per_group; ++i) {
        for (const auto& c : centres) {
            auto r = c;
            for (auto& x : r) {
                x += noise(engine);
            }
            rows.push_back(r);
        }
    }
    return rows;
}

// Sums in double and rounds once at the end. The vector b must have at least as many values as a.
// Against a zero vector the result is the squared length of a.
float squared_distance(const std::vector<float>& a, const std::vector<float>& b)
{
    double s = 0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        s += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
    }
    return static_cast<float>(s);
}

bool all_finite(const nd::array& a)
{
    for (float x : a.typed_data<float>()) {
        if (!std::isfinite(x)) {
            return false;
        }
    }
    return true;
}

// The expected cluster count is the requested one held between 1 and the number of rows: 200
// clusters for 3 rows become 3, while 0 or -3 clusters for 5 rows become 1.
TEST(kmeans_clustering, cluster_count_is_clamped_to_the_rows)
{
    struct row_case {
        int rows;
        int clusters;
        int expected;
    };
    for (const auto& c :
         {row_case{3, 200, 3}, row_case{10, 4, 4}, row_case{5, 0, 1}, row_case{5, -3, 1}, row_case{1, 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.clusters) + " clusters");
        // With a single centre, groups returns exactly c.rows rows.
        const auto rows = groups({{1.0f, 2.0f, 3.0f}}, c.rows, 0.5f, 7);
        const auto result = cluster_now(float_rows(rows), c.clusters, 3, distance_type::l2_norm);
        EXPECT_EQ(result.centroids.shape()[0], c.expected);
        EXPECT_EQ(result.centroids.shape()[1], 3);
        ASSERT_EQ(result.labels.size(), static_cast<std::size_t>(c.rows));
        for (auto label : result.labels) {
            EXPECT_LT(label, static_cast<std::uint32_t>(c.expected));
        }
        // The indices are filled when input rows were skipped; a dense array skips none, so the
        // list stays empty.
        EXPECT_TRUE(result.input_indices.empty());
    }
}

// Neither call passes a seed, so both must draw the same starting centres by default. Labels and
// the last of the five centres are compared exactly, since the same steps on the same values leave
// no room for rounding differences.
TEST(kmeans_clustering, fixed_seed_gives_the_same_clustering)
{
    const auto rows = float_rows(groups({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 1}}, 40, 0.2f, 3));
    const auto a = cluster_now(rows, 5, 4, distance_type::cosine_similarity);
    const auto b = cluster_now(rows, 5, 4, distance_type::cosine_similarity);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(row_of(a.centroids, 4), row_of(b.centroids, 4));
}

TEST(kmeans_clustering, one_pass_moves_each_centre_to_the_mean_of_its_rows)
{
    // 90 rows are assigned on the job's thread, 3000 in parts shared out
    // over the general pool.
    for (const int per_group : {30, 1000}) {
        SCOPED_TRACE(std::to_string(per_group * 3) + " rows");
        const auto rows = groups({{1, 2}, {-3, 4}, {5, -6}}, per_group, 1.0f, 5);
        const auto result = cluster_now(float_rows(rows), 4, 1, distance_type::l2_norm);
        // The count is taken from the result, so the loop covers the centres actually returned.
        const auto k = static_cast<std::uint64_t>(result.centroids.shape()[0]);
        int clusters_with_rows = 0;
        for (std::uint64_t c = 0; c < k; ++c) {
            // The mean is recomputed from the input rows and the returned labels. This works for
            // one pass only: the centres move after the labels are set, and there are no earlier
            // assignments to weigh in.
            std::vector<double> sum(2, 0.0);
            int members = 0;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (result.labels[i] == c) {
                    sum[0] += rows[i][0];
                    sum[1] += rows[i][1];
                    ++members;
                }
            }
            // A centre without rows has no mean, and dividing by zero members would give NaN.
            if (members == 0) {
                continue;
            }
            ++clusters_with_rows;
            const auto centre = row_of(result.centroids, c);
            EXPECT_NEAR(centre[0], sum[0] / members, 1e-3) << "cluster " << c;
            EXPECT_NEAR(centre[1], sum[1] / members, 1e-3) << "cluster " << c;
        }
        // Empty clusters are skipped above, so this makes sure that the comparison ran for at
        // least two clusters.
        EXPECT_GE(clusters_with_rows, 2);
    }
}

// A plain model of the passes in double precision: assignment against the
// centres before the pass (ties to the lower centre), then each centre moved
// to the running mean of every row ever assigned to it.
struct model_clustering {
    std::vector<std::vector<double>> centres;
    // Rows assigned to each centre, added up over all passes; this is the weight a centre carries
    // into the next pass.
    std::vector<std::uint64_t> counts;
    // The assignment of the last pass only, or all zeros when no pass ran.
    std::vector<std::uint32_t> labels;
};

// The starting centres are taken by value and moved into the model, so the caller can reuse its
// own copy for another number of passes. There must be at least one row, because the width is read
// from rows[0].
model_clustering model_passes(const matrix& rows, std::vector<std::vector<double>> centres, int passes)
{
    model_clustering m{std::move(centres), {}, std::vector<std::uint32_t>(rows.size(), 0)};
    const auto k = m.centres.size();
    const auto d = rows[0].size();
    m.counts.assign(k, 0);
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            double best = 0;
            for (std::size_t c = 0; c < k; ++c) {
                double s = 0;
                for (std::size_t j = 0; j < d; ++j) {
                    s += (rows[i][j] - m.centres[c][j]) * (rows[i][j] - m.centres[c][j]);
                }
                // The first centre is taken unconditionally and later ones only when strictly
                // nearer, which settles ties towards the lower index: squared distances 4, 1, 1
                // give label 1.
                if (c == 0 || s < best) {
                    best = s;
                    m.labels[i] = static_cast<std::uint32_t>(c);
                }
            }
        }
        // Sums are gathered only after every row has its label, so no row in a pass sees a centre
        // that has already moved.
        std::vector<std::vector<double>> sums(k, std::vector<double>(d, 0.0));
        // The counts from before this pass are needed to weigh the old centre; the loop below
        // raises m.counts to include the new rows.
        const auto before = m.counts;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            for (std::size_t j = 0; j < d; ++j) {
                sums[m.labels[i]][j] += rows[i][j];
            }
            ++m.counts[m.labels[i]];
        }
        for (std::size_t c = 0; c < k; ++c) {
            // A centre that never had a row stays where it started. One that had rows earlier but
            // gets none now also stays, since its sum is zero and both counts are equal.
            if (m.counts[c] == 0) {
                continue;
            }
            for (std::size_t j = 0; j < d; ++j) {
                // The old centre counts as many times as it had rows before. A coordinate of 2
                // with 3 earlier rows, joined by rows at 4 and 6, becomes (2 * 3 + 10) / 5 = 3.2.
                // In the first pass the earlier count is 0, so the starting position drops out and
                // the plain mean remains.
                m.centres[c][j] =
                    (m.centres[c][j] * static_cast<double>(before[c]) + sums[c][j]) / static_cast<double>(m.counts[c]);
            }
        }
    }
    return m;
}

TEST(kmeans_clustering, later_passes_follow_the_running_mean_of_every_assignment)
{
    // Overlapping groups, so that rows change clusters between passes and
    // the running mean differs from the mean of the last pass's rows; 300
    // rows are assigned on the job's thread, 3000 in parts shared out over
    // the general pool.
    for (const int per_group : {100, 1000}) {
        SCOPED_TRACE(std::to_string(per_group * 3) + " rows");
        const auto rows = groups({{0, 0}, {1.5f, 0.5f}, {0.5f, 1.5f}}, per_group, 1.5f, 23);
        const auto input = float_rows(rows);
        // A run without passes returns the drawn centres unmoved, which gives the model the same
        // start as the runs below. This relies on the draw not depending on the number of passes.
        const auto drawn = cluster_now(input, 6, 0, distance_type::l2_norm);
        std::vector<std::vector<double>> start;
        for (std::uint64_t c = 0; c < 6; ++c) {
            const auto r = row_of(drawn.centroids, c);
            start.emplace_back(r.begin(), r.end());
        }
        for (const int passes : {1, 2, 5}) {
            SCOPED_TRACE(std::to_string(passes) + " passes");
            const auto result = cluster_now(input, 6, passes, distance_type::l2_norm);
            const auto model = model_passes(rows, start, passes);
            // Mismatches are counted and checked once, so a failure reports one number instead of
            // up to 3000 lines.
            std::size_t differ = 0;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                differ += result.labels[i] != model.labels[i] ? 1 : 0;
            }
            EXPECT_EQ(differ, 0u);
            for (std::uint64_t c = 0; c < 6; ++c) {
                const auto centre = row_of(result.centroids, c);
                EXPECT_NEAR(centre[0], model.centres[c][0], 1e-4) << "centre " << c;
                EXPECT_NEAR(centre[1], model.centres[c][1], 1e-4) << "centre " << c;
            }
        }
        // The running mean is not the mean of the last pass's rows.
        const auto five = cluster_now(input, 6, 5, distance_type::l2_norm);
        // Largest gap, added up over both coordinates, between a returned centre and the mean of
        // the rows its label names after five passes.
        double moved = 0;
        for (std::uint64_t c = 0; c < 6; ++c) {
            std::vector<double> sum(2, 0.0);
            int members = 0;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (five.labels[i] == c) {
                    sum[0] += rows[i][0];
                    sum[1] += rows[i][1];
                    ++members;
                }
            }
            if (members > 0) {
                const auto centre = row_of(five.centroids, c);
                moved =
                    std::max(moved, std::abs(centre[0] - sum[0] / members) + std::abs(centre[1] - sum[1] / members));
            }
        }
        // Shows that this data can tell the two rules apart. If the gap were near zero, an
        // implementation that averaged only the last pass's rows could also meet the comparisons
        // above.
        EXPECT_GT(moved, 1e-3);
    }
}

// Rows around directions far apart, each of a random length: a clustering
// by direction keeps every cluster within one direction and leaves each
// row in the cluster of its nearest centre.
TEST(kmeans_clustering, separated_directions_are_never_mixed_and_rows_sit_at_their_nearest_centre)
{
    constexpr int directions = 20;
    constexpr int per_direction = 100;
    constexpr int dims = 32;
    std::mt19937 engine(31);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> length(0.2f, 5.0f);
    matrix middles(directions, std::vector<float>(dims));
    for (auto& m : middles) {
        for (auto& x : m) {
            x = normal(engine);
        }
    }
    matrix rows;
    // The direction each row was made from, kept in step with rows by pushing to both in the same
    // iteration.
    std::vector<int> direction_of;
    for (int i = 0; i < per_direction; ++i) {
        for (int g = 0; g < directions; ++g) {
            std::vector<float> r(dims);
            const float scale = length(engine);
            for (int j = 0; j < dims; ++j) {
                // Noise is added before scaling, so the length stretches a row without turning it.
                // Rows of one direction can then be far apart in plain distance while their cosine
                // distance stays small.
                r[j] = (middles[g][j] + 0.15f * normal(engine)) * scale;
            }
            rows.push_back(r);
            direction_of.push_back(g);
        }
    }
    // Scales a copy to length one. The vector must not be all zeros, since every value is divided
    // by its length.
    const auto unit = [](std::vector<float> v) {
        double s = 0;
        for (float x : v) {
            s += double(x) * x;
        }
        for (auto& x : v) {
            x = static_cast<float>(x / std::sqrt(s));
        }
        return v;
    };
    // One minus the cosine of the angle: 0 for the same direction, 1 at right angles, 2 for
    // opposite ones. Both sides are normalised here because the input rows still carry their
    // random lengths.
    const auto cosine_distance = [&](const std::vector<float>& a, const std::vector<float>& b) {
        const auto ua = unit(a);
        const auto ub = unit(b);
        double s = 0;
        for (int j = 0; j < dims; ++j) {
            s += double(ua[j]) * ub[j];
        }
        return 1.0 - s;
    };
    // Five centres per direction make 100 for 2000 rows. A direction that drew no centre would
    // have to send its rows to another direction's cluster, where they can count as mixed.
    constexpr int k = 5 * directions;
    const auto result = cluster_now(float_rows(rows), k, 4, distance_type::cosine_similarity);
    std::vector<std::vector<float>> centres;
    for (std::uint64_t c = 0; c < k; ++c) {
        centres.push_back(row_of(result.centroids, c));
    }
    std::vector<int> direction_of_cluster(k, -1);
    int mixed = 0;
    int elsewhere = 0;
    double objective = 0;
    double spread = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto c = result.labels[i];
        // The first row met in a cluster settles which direction the cluster stands for, with -1
        // meaning not settled yet. Any later row from a different direction counts as mixed.
        if (direction_of_cluster[c] == -1) {
            direction_of_cluster[c] = direction_of[i];
        } else if (direction_of_cluster[c] != direction_of[i]) {
            ++mixed;
        }
        std::uint32_t nearest = 0;
        // Searches all centres by brute force, independently of the returned labels; on a tie the
        // lower index stays.
        for (std::uint32_t o = 1; o < k; ++o) {
            if (cosine_distance(rows[i], centres[o]) < cosine_distance(rows[i], centres[nearest])) {
                nearest = o;
            }
        }
        elsewhere += nearest != c ? 1 : 0;
        objective += cosine_distance(rows[i], centres[c]);
        // The baseline for the objective: the same rows measured against the noise-free middle of
        // their own direction.
        spread += cosine_distance(rows[i], middles[static_cast<std::size_t>(direction_of[i])]);
    }
    EXPECT_EQ(mixed, 0);
    // Labels are set before the last move of the centres, so a few rows may end up nearer to
    // another one. Up to 2000 / 50 = 40 such rows are accepted.
    EXPECT_LE(elsewhere, static_cast<int>(rows.size()) / 50);
    // Several centres per direction fit their rows better than the
    // direction itself does.
    EXPECT_LT(objective, spread);
}

// Without a pass nothing is assigned, so labels keep their initial zero even for rows that were
// themselves drawn as centres 1 or 2.
TEST(kmeans_clustering, no_pass_leaves_drawn_rows_and_labels_zero)
{
    const auto rows = groups({{1, 2, 3}, {4, 5, 6}}, 10, 1.0f, 9);
    const auto result = cluster_now(float_rows(rows), 3, 0, distance_type::l2_norm);
    for (auto label : result.labels) {
        EXPECT_EQ(label, 0u);
    }
    for (std::uint64_t c = 0; c < 3; ++c) {
        const auto centre = row_of(result.centroids, c);
        bool drawn = false;
        for (const auto& r : rows) {
            // Exact equality holds because a drawn centre is a copy of an input row and nothing
            // has been averaged yet.
            drawn = drawn || r == centre;
        }
        EXPECT_TRUE(drawn) << "centre " << c;
    }
}

// Whichever rows are drawn, both centres are {1, 0} and every distance is 0. The tie must go to
// cluster 0 in both passes, which leaves cluster 1 without rows.
TEST(kmeans_clustering, equal_centres_give_the_lower_cluster)
{
    const auto result = cluster_now(float_rows({{1, 0}, {1, 0}, {1, 0}}), 2, 2, distance_type::l2_norm);
    EXPECT_EQ(result.labels, (icm::vector<std::uint32_t>{0, 0, 0}));
}

TEST(kmeans_clustering, cosine_normalises_rows_and_keeps_zero_rows_finite)
{
    matrix rows = groups({{3, 0, 0, 0}, {0, 0, 4, 0}}, 20, 0.1f, 13);
    // A zero row has no direction, and dividing it by its length would give NaN. One is placed at
    // each end, so that labels.front() and labels.back() below are the labels of these two.
    rows.push_back({0, 0, 0, 0});
    rows.insert(rows.begin(), {0, 0, 0, 0});
    const auto result = cluster_now(float_rows(rows), 3, 5, distance_type::cosine_similarity);
    ASSERT_TRUE(all_finite(result.vectors));
    ASSERT_TRUE(all_finite(result.centroids));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto v = row_of(result.vectors, i);
        // The distance from the origin is the row's length, which should be 1 after normalising,
        // or 0 for a row that was zero.
        const float norm = std::sqrt(squared_distance(v, {0, 0, 0, 0}));
        const bool zero = rows[i] == std::vector<float>{0, 0, 0, 0};
        EXPECT_NEAR(norm, zero ? 0.0f : 1.0f, 1e-5) << "row " << i;
    }
    // A zero row is equally far from every centre.
    EXPECT_EQ(result.labels.front(), 0u);
    EXPECT_EQ(result.labels.back(), 0u);
}

TEST(kmeans_clustering, rows_with_nan_never_poison_a_centre)
{
    matrix rows = groups({{1, 1}, {-1, 1}}, 10, 0.1f, 17);
    // If this row entered a centre's sum, that centre would become NaN and remain so in every
    // later pass. Checking the final centres therefore covers all four passes.
    rows.push_back({NAN, 1});
    const auto result = cluster_now(float_rows(rows), 2, 4, distance_type::l2_norm);
    EXPECT_TRUE(all_finite(result.centroids));
}

TEST(kmeans_clustering, float16_rows_are_clustered_as_float32)
{
    icm::vector<base::half> values;
    // These values are exact in float16, so widening them to float32 loses nothing and the row can
    // be compared with ==. No pass is run, since only the conversion matters here.
    for (float x : {1.0f, 0.5f, 0.25f, 2.0f, -1.0f, 0.0f}) {
        values.push_back(base::half(x));
    }
    const auto rows = nd::impl::make_vector_array_with_shape<base::half>(std::move(values), icm::shape{3, 2});
    const auto result = cluster_now(rows, 3, 0, distance_type::l2_norm);
    EXPECT_EQ(result.vectors.dtype(), nd::dtype::float32);
    EXPECT_EQ(row_of(result.vectors, 2), (std::vector<float>{-1.0f, 0.0f}));
}

TEST(kmeans_clustering, missing_rows_are_skipped_and_listed)
{
    icm::vector<nd::array> rows;
    // A null array marks a missing row, here at input positions 0 and 3.
    rows.push_back(nd::array());
    rows.push_back(float_row({1, 0}));
    rows.push_back(float_row({0, 1}));
    rows.push_back(nd::array());
    rows.push_back(float_row({1, 1}));
    const auto result = cluster_now(nd::impl::make_dynamic_array(std::move(rows)), 2, 2, distance_type::l2_norm);
    // Maps result rows back to input positions: labels and vectors hold only the three present
    // rows, so result row 2 is input row 4, which is {1, 1}.
    EXPECT_EQ(result.input_indices, (icm::vector<std::uint32_t>{1, 2, 4}));
    ASSERT_EQ(result.labels.size(), 3u);
    EXPECT_EQ(row_of(result.vectors, 2), (std::vector<float>{1, 1}));
}

// With every row missing there is not even a width to report, so the result is empty and its
// centroids are a null array. This is not treated as an error.
TEST(kmeans_clustering, no_present_row_gives_the_empty_result)
{
    icm::vector<nd::array> rows;
    rows.push_back(nd::array());
    rows.push_back(nd::array());
    const auto result = cluster_now(nd::impl::make_dynamic_array(std::move(rows)), 2, 2, distance_type::l2_norm);
    EXPECT_TRUE(result.empty());
    EXPECT_TRUE(result.centroids.is_null());
}

TEST(kmeans_clustering, refused_inputs_name_their_fault)
{
    icm::vector<nd::array> ragged;
    ragged.push_back(float_row({1, 0}));
    ragged.push_back(float_row({1, 0, 3}));
    icm::vector<std::int32_t> ints{1, 2, 3, 4};
    struct refusal {
        const char* name;
        nd::array rows;
        // Kept as a plain number and cast at the call, so that a case can carry 7, which is no
        // valid distance.
        int distance;
        std::string what;
    };
    const std::vector<refusal> cases{
        {"int32 rows", nd::impl::make_vector_array_with_shape<std::int32_t>(std::move(ints), icm::shape{2, 2}), 1,
         "Invalid Operation: K-means clustering expects a float16 or float32 array of vectors."},
        {"one dimension", float_row({1, 2, 3}), 1,
         "Invalid Operation: K-means clustering expects a 2D array of vectors."},
        {"rows of two lengths", nd::impl::make_dynamic_array(std::move(ragged)), 1,
         "Invalid Operation: K-means clustering expects rows of one length; row 1 has 3 values, row 0 has 2."},
        {"inner product", float_rows({{1, 2}}), 2,
         "Invalid Operation: Inner product distance is not supported by the k-means algorithm."},
        {"unknown distance", float_rows({{1, 2}}), 7, "Invalid Operation: Invalid distance type."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Caught by hand because the whole message is compared as well as the type. A call that
        // returns normally reaches ADD_FAILURE, and an exception of another type leaves the loop
        // and fails the test.
        try {
            cluster_now(c.rows, 2, 1, static_cast<distance_type>(c.distance));
            ADD_FAILURE() << "no error";
        } catch (const vdb_v3::invalid_operation& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
}

// The rows of a clustering in input order, grouped by cluster as a plain
// stable sort of them by label.
std::vector<std::vector<float>> grouped_model(const result_t& in_order)
{
    std::vector<std::uint64_t> order(in_order.labels.size());
    for (std::uint64_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Sorts row numbers instead of rows. Stability keeps rows of one cluster in input order:
    // labels 1, 0, 1, 0 give the order 1, 3, 0, 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return in_order.labels[a] < in_order.labels[b]; });
    std::vector<std::vector<float>> rows;
    for (const auto i : order) {
        rows.push_back(row_of(in_order.vectors, i));
    }
    return rows;
}

TEST(kmeans_clustering, rows_grouped_by_cluster_are_the_rows_in_order_sorted_by_label)
{
    struct grouping {
        const char* name;
        matrix rows;
        int clusters;
        distance_type distance;
    };
    const std::vector<grouping> cases{
        {"few rows, l2", groups({{1, 2}, {-3, 4}, {5, -6}}, 7, 1.0f, 3), 4, distance_type::l2_norm},
        {"3000 rows, cosine", groups({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}}, 750, 0.6f, 8), 9,
         distance_type::cosine_similarity},
        {"one cluster", groups({{1, 1}}, 5, 0.5f, 4), 1, distance_type::l2_norm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = float_rows(c.rows);
        const auto in_order = cluster_now(input, c.clusters, 3, c.distance);
        // The seed is spelled out only because the row order comes after it in the argument list;
        // it must match the draw of the call above.
        const auto grouped = cluster_now(input, c.clusters, 3, c.distance, algos::kmeans_clustering::default_seed,
                                         row_order::by_cluster);
        // Grouping moves the vectors but not the labels, which stay in input order. With
        // by_cluster, labels[i] therefore describes input row i and not row i of grouped.vectors.
        EXPECT_EQ(grouped.labels, in_order.labels);
        EXPECT_EQ(grouped.centroids.typed_data<float>().size(), in_order.centroids.typed_data<float>().size());
        EXPECT_TRUE(std::equal(grouped.centroids.typed_data<float>().begin(),
                               grouped.centroids.typed_data<float>().end(),
                               in_order.centroids.typed_data<float>().begin()));
        const auto model = grouped_model(in_order);
        // Stops here on a different row count, because the loop below reads a grouped row for each
        // row of the model.
        ASSERT_EQ(static_cast<std::size_t>(grouped.vectors.shape()[0]), model.size());
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(row_of(grouped.vectors, i), model[i]) << "row " << i;
        }
    }
}

TEST(kmeans_clustering, float32_rows_in_pieces_cluster_as_the_same_rows_in_one_buffer)
{
    const auto rows = groups({{1, 0}, {0, 1}, {-1, -1}}, 700, 0.3f, 21);
    nd::impl::piece_list pieces;
    // First row of each piece. The 2100 rows are cut into pieces of 1, 999, 1 and 1099 rows, so
    // single-row pieces stand both at the start and between longer ones.
    const std::vector<std::size_t> cuts{0, 1, 1000, 1001};
    for (std::size_t p = 0; p < cuts.size(); ++p) {
        // The last piece has no following cut and runs to the end of the rows.
        const auto end = p + 1 < cuts.size() ? cuts[p + 1] : rows.size();
        pieces.push_back(float_rows(matrix(rows.begin() + static_cast<std::ptrdiff_t>(cuts[p]),
                                           rows.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    const auto stacked = nd::impl::make_vstacked_list_array(nd::dtype::float32, std::move(pieces), nullptr);
    ASSERT_EQ(stacked.shape()[0], static_cast<std::int64_t>(rows.size()));
    const auto from_pieces = cluster_now(stacked, 5, 3, distance_type::cosine_similarity);
    const auto from_buffer = cluster_now(float_rows(rows), 5, 3, distance_type::cosine_similarity);
    EXPECT_EQ(from_pieces.labels, from_buffer.labels);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(row_of(from_pieces.vectors, i), row_of(from_buffer.vectors, i)) << "row " << i;
    }
}

// Fills the values row by row and sets n and d to match, so that values.size() == n * d as the
// clustering requires. Tests that need a mismatch change the buffer afterwards. As in float_rows,
// the width comes from the first row.
algos::kmeans_clustering::row_buffer buffer_of(const matrix& rows)
{
    algos::kmeans_clustering::row_buffer out;
    for (const auto& r : rows) {
        out.values.insert(out.values.end(), r.begin(), r.end());
    }
    out.n = rows.size();
    out.d = rows.empty() ? 0 : static_cast<std::int32_t>(rows[0].size());
    return out;
}

// Rows handed over in a buffer of their own are clustered in it exactly as
// the same values in an array: labels, centres and rows (normalised,
// grouped) bit for bit, for every distance and order.
TEST(kmeans_clustering, rows_handed_over_in_a_buffer_cluster_as_the_same_rows_in_an_array)
{
    struct handed_over {
        const char* name;
        matrix rows;
        int clusters;
        int passes;
        distance_type distance;
        row_order order;
    };
    const std::vector<handed_over> cases{
        {"cosine, by cluster, passes shared out", groups({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}}, 800, 0.6f, 5), 9,
         4, distance_type::cosine_similarity, row_order::by_cluster},
        {"cosine, input order, a zero row",
         [] {
             // The rows alternate between the two centres, so index 3 is the second row of the
             // second group; overwriting it puts a zero row among ordinary ones.
             auto rows = groups({{1, 2}, {-2, 1}}, 20, 0.5f, 6);
             rows[3] = {0, 0};
             return rows;
         }(),
         3, 3, distance_type::cosine_similarity, row_order::input},
        {"l2, by cluster", groups({{1, 2}, {-3, 4}, {5, -6}}, 7, 1.0f, 3), 4, 2, distance_type::l2_norm,
         row_order::by_cluster},
        {"unnormalised cosine", groups({{3, 0}, {0, 0.5f}}, 30, 0.2f, 9), 2, 3, distance_type::none,
         row_order::by_cluster},
        {"more clusters than rows, no pass", groups({{1, 1}}, 3, 0.5f, 4), 200, 0, distance_type::l2_norm,
         row_order::by_cluster},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto from_array = cluster_now(float_rows(c.rows), c.clusters, c.passes, c.distance,
                                            algos::kmeans_clustering::default_seed, c.order);
        // A new buffer is built for each call, because the clustering takes it over and may
        // normalise or reorder the rows inside it.
        const auto from_buffer = cluster_now(buffer_of(c.rows), c.clusters, c.passes, c.distance,
                                             algos::kmeans_clustering::default_seed, c.order);
        EXPECT_EQ(from_buffer.labels, from_array.labels);
        EXPECT_TRUE(from_buffer.input_indices.empty());
        // Both results are indexed by the same k below, so the counts must agree before any centre
        // is read.
        ASSERT_EQ(from_buffer.centroids.shape()[0], from_array.centroids.shape()[0]);
        for (std::int64_t k = 0; k < from_array.centroids.shape()[0]; ++k) {
            ASSERT_EQ(row_of(from_buffer.centroids, static_cast<std::uint64_t>(k)),
                      row_of(from_array.centroids, static_cast<std::uint64_t>(k)))
                << "centre " << k;
        }
        ASSERT_EQ(from_buffer.vectors.shape()[0], static_cast<std::int64_t>(c.rows.size()));
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            // The rows are compared as bytes because == would call two equal NaN values different
            // and would accept 0.0 for -0.0.
            const auto got = row_of(from_buffer.vectors, i);
            const auto want = row_of(from_array.vectors, i);
            // Bit for bit, NaN included.
            ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float))) << "row " << i;
        }
    }
}

TEST(kmeans_clustering, a_buffer_of_another_size_than_its_rows_is_refused_and_no_row_clusters_nothing)
{
    auto short_one = buffer_of({{1, 2}, {3, 4}});
    // Three rows of two values would need 6 values, but the buffer holds 4.
    short_one.n = 3;
    // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
    // exception and checks its type.
    EXPECT_THROW(
        {
            try {
                cluster_now(std::move(short_one), 2, 1, distance_type::l2_norm);
            } catch (const vdb_v3::invalid_operation& e) {
                EXPECT_STREQ(e.what(), "Invalid Operation: K-means clustering expects a 2D array of vectors.");
                throw;
            }
        },
        vdb_v3::invalid_operation);
    auto ragged = buffer_of({{1, 2}, {3, 4}});
    // The opposite mismatch: 5 values where two rows of two need 4.
    ragged.values.push_back(5);
    EXPECT_THROW(cluster_now(std::move(ragged), 2, 1, distance_type::l2_norm), vdb_v3::invalid_operation);
    // Zero rows of width 4 agree with an empty value list, so this buffer is accepted and gives
    // the empty result instead of an exception.
    algos::kmeans_clustering::row_buffer none;
    none.d = 4;
    EXPECT_TRUE(cluster_now(std::move(none), 2, 1, distance_type::cosine_similarity).empty());
}

// Runs each test with a small general queue of its own. The queue is shared state outside the
// fixture, so TearDown must restore it or later tests would run on this one.
class kmeans_job : public ::testing::Test {
protected:
    void SetUp() override { async::set_general_bg_queue(async::bg_queue(2)); }
    void TearDown() override { async::set_general_bg_queue(previous_); }

private:
    // Initialised when the fixture is constructed, which is before SetUp runs, so it holds the
    // queue that was in place before the swap.
    async::queue previous_ = async::general_bg_queue();
};

TEST_F(kmeans_job, runs_on_the_background_pool_and_fails_without_queueing_for_a_wrong_dtype)
{
    const auto rows = float_rows({{1, 0}, {0, 1}, {1, 0.1f}});
    auto done = cluster(rows, 2, 3, distance_type::cosine_similarity);
    const auto result = async::to_std_future(done).get();
    const auto here = cluster_now(rows, 2, 3, distance_type::cosine_similarity);
    EXPECT_EQ(result.labels, here.labels);
    EXPECT_EQ(row_of(result.centroids, 1), row_of(here.centroids, 1));

    icm::vector<std::int32_t> ints{1, 2};
    // The call itself must return normally even for a refused dtype: it stands outside
    // EXPECT_THROW, and the exception is expected only from get().
    auto refused = cluster(nd::impl::make_vector_array_with_shape<std::int32_t>(std::move(ints), icm::shape{1, 2}), 1,
                           1, distance_type::l2_norm);
    EXPECT_THROW(async::to_std_future(refused).get(), vdb_v3::invalid_operation);
}

// The job owns the buffer it is given, and its passes are shared out over
// the pool as those of an array's rows.
TEST_F(kmeans_job, a_buffer_handed_to_the_job_is_clustered_there_as_the_same_rows_here)
{
    const auto rows = groups({{1, 0}, {0, 1}, {-1, 0}}, 1000, 0.4f, 2);
    const auto queued = async::to_std_future(cluster(buffer_of(rows), 5, 3, distance_type::cosine_similarity)).get();
    const auto here = cluster_now(float_rows(rows), 5, 3, distance_type::cosine_similarity);
    EXPECT_EQ(queued.labels, here.labels);
    EXPECT_EQ(row_of(queued.centroids, 4), row_of(here.centroids, 4));
    // With 3 * 1000 rows, 2999 is the last one; the default order keeps the rows in input order,
    // so it is the same input row on both sides.
    EXPECT_EQ(row_of(queued.vectors, 2999), row_of(here.vectors, 2999));
}

// More jobs than the pool has workers, each with a pass in several parts:
// the workers running the jobs claim their passes' parts themselves, so every
// job finishes although no worker is left free for the parts they queue.
TEST_F(kmeans_job, more_jobs_than_workers_all_finish_with_the_answer_of_one_alone)
{
    const auto rows = float_rows(groups({{1, 0}, {0, 1}, {-1, 0}, {0, -1}}, 1000, 0.4f, 31));
    // The reference is computed before any job is queued, so it has the pool to itself.
    const auto alone = cluster_now(rows, 6, 4, distance_type::cosine_similarity);
    std::vector<std::future<result_t>> jobs;
    // All eight jobs are queued before the first is waited for, which lets them compete for the
    // pool created with bg_queue(2). They read the same input array.
    for (int j = 0; j < 8; ++j) {
        jobs.push_back(async::to_std_future(cluster(rows, 6, 4, distance_type::cosine_similarity)));
    }
    for (auto& job : jobs) {
        // The time limit turns a stuck job into a failed assertion, where get() alone would block
        // without end.
        ASSERT_EQ(job.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        const auto result = job.get();
        EXPECT_EQ(result.labels, alone.labels);
        EXPECT_EQ(row_of(result.centroids, 5), row_of(alone.centroids, 5));
    }
}

} // namespace
