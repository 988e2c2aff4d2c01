// BM25 scoring against the ranking's formulas worked in the test in double
// precision and against the worked values the ranking is known by.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/inverted/bm25_similarity.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/values/array.hpp"
#include "support/await_promise.hpp"

namespace {

using namespace morvenic::impl;

bm25_vector<std::int32_t> v(std::initializer_list<std::int32_t> values)
{
    return bm25_vector<std::int32_t>(values);
}

// Fills the statistics of one token by position. The three lists run in parallel, so entry i of
// each belongs to the same posting; `n` is the number of documents in the whole collection, not
// the number of postings.
bm25_token_statistics record(std::string token, std::initializer_list<std::int32_t> rows,
                             std::initializer_list<std::int32_t> tfs, std::initializer_list<std::int32_t> lens,
                             std::int32_t n, float avg)
{
    return {std::move(token), v(rows), v(tfs), v(lens), n, avg};
}

// The formulas as the ranking defines them, in double.
double reference_idf(double n_docs, double n)
{
    // For 10 documents and 2 postings this is ln(8.5 / 2.5 + 1) = ln 4.4, about 1.4816. The added
    // 1 keeps the result positive while n is at most n_docs; with more postings than documents it
    // can turn negative.
    return std::log((n_docs - n + 0.5) / (n + 0.5) + 1.0);
}
double reference_score(double tf, double len, double avg, double idf)
{
    // This is BM25 with k1 = 1.5 and b = 0.75, so 2.5 is k1 + 1 and 0.25 is 1 - b. For tf 3,
    // length 12 and average 10, the length factor is 1.15, the divisor 1.725 + 3 = 4.725, and 7.5
    // / 4.725 * 1.4816 is about 2.3517.
    return 2.5 * tf / ((len / avg * 0.75 + 0.25) * 1.5 + tf) * idf;
}

TEST(bm25, the_worked_example_gives_its_known_values)
{
    // Exact comparison is meant: a change in the order or precision of the float arithmetic can
    // move the last digit and shows up here, where a tolerance would hide it.
    EXPECT_EQ(bm25_idf(10, 2), 1.4816046f);
    bm25_scorer scorer;
    // The scorer is filled by hand, so this checks the scoring of one token without the
    // preparation step that normally works out the idf values.
    scorer.idf_by_token["a"] = bm25_idf(10, 2);
    scorer.average_document_length = 10;
    const auto scores = bm25_score_token("a", v({4}), v({3}), v({12}), scorer);
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_EQ(scores[0].first, 4);
    EXPECT_EQ(scores[0].second, 2.3517532f);
}

// Covers an empty collection, a token without postings, more postings than documents and the
// largest int32 count. With no documents and no postings the formula gives ln(0.5 / 0.5 + 1) = ln
// 2, so zero needs no special value.
TEST(bm25, idf_over_a_table_of_counts)
{
    struct idf_case {
        std::int32_t n_docs;
        std::int32_t postings;
        float expected;
    };
    const std::vector<idf_case> cases{
        {10, 2, 1.4816046f},
        {0, 0, std::log(2.0f)},
        {100, 0, static_cast<float>(reference_idf(100, 0))},
        {3, 5, static_cast<float>(reference_idf(3, 5))},
        {std::numeric_limits<std::int32_t>::max(), 1, static_cast<float>(reference_idf(2147483647.0, 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_docs) + "/" + std::to_string(c.postings));
        // The tolerance is absolute up to 1 and relative above it, because a float's spacing grows
        // with its value. The largest case is about 21.08, which allows an error of about 0.0002.
        EXPECT_NEAR(bm25_idf(c.n_docs, c.postings), c.expected, 1e-5f * std::max(1.0f, std::abs(c.expected)));
    }
    // Here (3 - 5 + 0.5) / 5.5 + 1 is about 0.727, and the logarithm of a number below 1 is
    // negative. The preparation step relies on seeing this sign.
    EXPECT_LT(bm25_idf(3, 5), 0.0f);
}

// The block averages count equally whatever the block sizes: (4 + 8) / 2 = 6. A mean weighted by
// rows would give 4080 / 1010, about 4.04, and so change every score.
TEST(bm25, block_statistics_take_the_plain_mean_of_the_block_averages)
{
    const std::vector<bm25_block_summary> blocks{{1000, 4.0}, {10, 8.0}};
    const auto stats = bm25_blocks_statistics(blocks);
    EXPECT_EQ(stats.document_count, 1010);
    EXPECT_EQ(stats.average_document_length, 6.0f);
    // With no blocks there is nothing to divide by, and the average must come out as 0 and not as
    // NaN.
    const auto none = bm25_blocks_statistics(std::span<const bm25_block_summary>{});
    EXPECT_EQ(none.document_count, 0);
    EXPECT_EQ(none.average_document_length, 0.0f);
    // Rows beyond the int32 range saturate instead of wrapping negative.
    const std::vector<bm25_block_summary> huge{{std::uint64_t{3} << 30, 1.0}, {std::uint64_t{3} << 30, 1.0}};
    // Each count is 3 * 2^30 = 3,221,225,472, so even one block is beyond the int32 limit of
    // 2,147,483,647 before the two are added.
    EXPECT_EQ(bm25_blocks_statistics(huge).document_count, std::numeric_limits<std::int32_t>::max());
}

TEST(bm25, block_statistics_read_the_holders_inverted_payloads)
{
    auto first = std::make_shared<inverted_hmaps_t>();
    first->avgDocLength = 3.0;
    auto second = std::make_shared<inverted_hmaps_t>();
    second->avgDocLength = 5.0;
    using mapping = icm::index_mapping_t<std::uint64_t>;
    // Row counts come from the mappings and averages from the payloads. The end of a slice is
    // exclusive, so the blocks hold 4 and 6 rows, and the plain mean (3 + 5) / 2 = 4 differs from
    // the weighted 4.2.
    const std::vector<indexed_block> blocks{{mapping::slice(0, 4, 1), first}, {mapping::slice(4, 10, 1), second}};
    const auto stats = bm25_blocks_statistics(blocks);
    EXPECT_EQ(stats.document_count, 10);
    EXPECT_EQ(stats.average_document_length, 4.0f);
}

// Four lengths of 2,147,483,647 add up to about 8.6 billion, so the sum needs a wider type than
// its elements, though the mean fits again. An empty list gives 0, with no division by zero.
TEST(bm25, length_sums_do_not_overflow_past_the_int32_range)
{
    const std::vector<std::int32_t> lengths(4, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(bm25_average_length(lengths), static_cast<float>(std::numeric_limits<std::int32_t>::max()));
    EXPECT_EQ(bm25_average_length({}), 0.0f);
}

// A posting has two row numbers: its position in the whole index, which goes to the result, and
// its local row, which picks the length inside its block. Position 4 with local row 1 takes 60
// from the second block; using the position as the index would run past both lists.
TEST(bm25, each_posting_takes_its_length_from_its_own_block)
{
    const std::vector<std::int32_t> lengths_a{5, 6, 7};
    const std::vector<std::int32_t> lengths_b{50, 60};
    std::vector<bm25_block_postings> blocks;
    blocks.push_back({v({0, 2}), v({1, 2}), v({0, 2}), lengths_a});
    blocks.push_back({v({4}), v({3}), v({1}), lengths_b});
    // The collection's count and average are passed in and come out unchanged; they are not worked
    // out again from the postings gathered here.
    const auto gathered = bm25_gather_block_postings("t", std::move(blocks), {5, 9.5f});
    EXPECT_EQ(gathered.row_positions, v({0, 2, 4}));
    EXPECT_EQ(gathered.term_frequencies, v({1, 2, 3}));
    EXPECT_EQ(gathered.document_lengths, v({5, 7, 60}));
    EXPECT_EQ(gathered.document_count, 5);
    EXPECT_EQ(gathered.average_document_length, 9.5f);
}

TEST(bm25, blocks_with_the_lengths_of_their_postings_give_them_in_posting_order)
{
    // The second block's lengths are those of its postings' rows (local
    // rows 3 and 1), not its rows' lengths by local row.
    const std::vector<std::int32_t> lengths_a{5, 6, 7};
    const std::vector<std::int32_t> per_posting{40, 20};
    std::vector<bm25_block_postings> blocks;
    blocks.push_back({v({0, 2}), v({1, 2}), v({0, 2}), lengths_a});
    // The final flag says that the lengths already stand in posting order, so the first posting
    // takes 40 and the second 20. Looking them up by local row 3 would leave this list of two
    // entries.
    blocks.push_back({v({6, 8}), v({3, 4}), v({3, 1}), per_posting, true});
    const auto gathered = bm25_gather_block_postings("t", std::move(blocks), {9, 9.5f});
    EXPECT_EQ(gathered.row_positions, v({0, 2, 6, 8}));
    EXPECT_EQ(gathered.term_frequencies, v({1, 2, 3, 4}));
    EXPECT_EQ(gathered.document_lengths, v({5, 7, 40, 20}));

    const std::vector<std::int32_t> one_short{40};
    std::vector<bm25_block_postings> misaligned;
    // Two postings with only one length must be refused, since the second posting would have no
    // length to take.
    misaligned.push_back({v({6, 8}), v({3, 4}), v({3, 1}), one_short, true});
    EXPECT_THROW((void)bm25_gather_block_postings("t", std::move(misaligned), {9, 9.5f}), morvenic::exception);
}

// Bad postings raise an exception before they can lead to a read outside a list. Two lengths allow
// only local rows 0 and 1, so local row 2 fails.
TEST(bm25, a_local_row_outside_its_block_is_refused)
{
    const std::vector<std::int32_t> lengths{5, 6};
    std::vector<bm25_block_postings> blocks;
    blocks.push_back({v({0}), v({1}), v({2}), lengths});
    EXPECT_THROW((void)bm25_gather_block_postings("t", std::move(blocks), {2, 5.5f}), morvenic::exception);
    std::vector<bm25_block_postings> misaligned;
    // The local rows are valid this time, but two positions come with one term frequency, which
    // breaks the rule that the lists run in parallel.
    misaligned.push_back({v({0, 1}), v({1}), v({0, 1}), lengths});
    EXPECT_THROW((void)bm25_gather_block_postings("t", std::move(misaligned), {2, 5.5f}), morvenic::exception);
}

// Unlike the averages of blocks among themselves, these two sides are weighted by their rows: (6 *
// 5 + 2 * 9) / 8 = 6. A side without documents adds nothing, so the other side's average stays as
// it is.
TEST(bm25, unindexed_rows_merge_their_statistics)
{
    struct merge_case {
        std::string name;
        bm25_document_statistics blocks;
        bm25_document_statistics unindexed;
        bm25_document_statistics expected;
    };
    const std::vector<merge_case> cases{
        {"no blocks", {0, 0}, {4, 3.0f}, {4, 3.0f}},
        {"no unindexed rows", {6, 5.0f}, {0, 0}, {6, 5.0f}},
        {"both weighted by rows", {6, 5.0f}, {2, 9.0f}, {8, 6.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unindexed posting at row 7 is added behind the indexed one at row 1, in all three
        // lists alike, so each posting keeps its own frequency and length.
        auto merged = bm25_merge_unindexed_statistics(
            record("t", {1}, {2}, {3}, c.blocks.document_count, c.blocks.average_document_length),
            {v({7}), v({1}), v({4}), c.unindexed});
        EXPECT_EQ(merged.document_count, c.expected.document_count);
        EXPECT_EQ(merged.average_document_length, c.expected.average_document_length);
        EXPECT_EQ(merged.row_positions, v({1, 7}));
        EXPECT_EQ(merged.term_frequencies, v({2, 1}));
        EXPECT_EQ(merged.document_lengths, v({3, 4}));
    }
}

// Preparation reduces the records to distinct tokens in token order and fixes one idf for each. A
// negative idf would lower the score of rows that match, so it is replaced by a quarter of the
// mean idf over the distinct tokens.
TEST(bm25, repeated_tokens_score_once_and_negative_idf_takes_a_share_of_the_mean)
{
    // N = 3: "a" is in 1 row, "b" in 5 postings (more than N: negative idf),
    // "c" in none, "a" repeated three times.
    std::vector<bm25_token_statistics> records;
    for (int i = 0; i < 3; ++i) {
        records.push_back(record("a", {0}, {1}, {4}, 3, 4.0f));
    }
    // A token without postings can score no row, yet it stays in the list and its idf counts in
    // the mean.
    records.push_back(record("c", {}, {}, {}, 3, 4.0f));
    records.push_back(record("b", {0, 1, 2, 3, 4}, {1, 1, 1, 1, 1}, {4, 4, 4, 4, 4}, 3, 4.0f));
    const auto prepared = bm25_prepare(std::move(records));
    ASSERT_EQ(prepared.distinct_tokens.size(), 3u);
    EXPECT_EQ(prepared.distinct_tokens[0].token, "a");
    EXPECT_EQ(prepared.distinct_tokens[1].token, "b");
    EXPECT_EQ(prepared.distinct_tokens[2].token, "c");
    const float idf_a = bm25_idf(3, 1);
    const float idf_b = bm25_idf(3, 5);
    const float idf_c = bm25_idf(3, 0);
    ASSERT_LT(idf_b, 0.0f);
    const auto& idf = prepared.scorer->idf_by_token;
    EXPECT_EQ(idf.at("a"), idf_a);
    EXPECT_EQ(idf.at("c"), idf_c);
    // The idf values are about 0.981, -0.318 and 2.079, with a mean near 0.914, so "b" gets about
    // 0.228. The mean includes the negative value itself, and "a" enters it once although it was
    // given three times.
    EXPECT_EQ(idf.at("b"), (idf_a + idf_b + idf_c) / 3.0f * 0.25f);
    EXPECT_EQ(prepared.scorer->average_document_length, 4.0f);
}

// Row 3 is in three lists and gets 1 + 0.25 + 4 = 5.25. The result is in row order even when an
// input list is not, so callers need not sort what they pass in.
TEST(bm25, scores_add_up_per_row_over_the_tokens)
{
    struct add_case {
        const char* what;
        std::vector<bm25_score_list> lists;
        bm25_score_list expected;
    };
    const std::vector<add_case> cases{
        {"lists by row",
         {{{1, 0.5f}, {3, 1.0f}}, {{0, 2.0f}, {3, 0.25f}}, {{3, 4.0f}}},
         {{0, 2.0f}, {1, 0.5f}, {3, (1.0f + 0.25f) + 4.0f}}},
        {"a list out of row order",
         {{{3, 1.0f}, {1, 0.5f}}, {{0, 2.0f}, {3, 0.25f}}, {{3, 4.0f}}},
         {{0, 2.0f}, {1, 0.5f}, {3, (1.0f + 0.25f) + 4.0f}}},
        {"no lists", {}, {}},
        {"an empty list among others", {{}, {{2, 1.5f}}, {}}, {{2, 1.5f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bm25_add_scores(c.lists), c.expected);
    }
}

// Expands the result's row mapping in its own order, best row first for a top-k result, so a
// comparison checks the ranking as well as the set of rows.
std::vector<long> rows_of(const query_core::query_result& result)
{
    const auto listed = result.rows.materialize();
    return {listed.begin(), listed.end()};
}

// Reads the scores as float in the same order as rows_of, so index i in both lists belongs to one
// row.
std::vector<float> scores_of(const query_core::query_result& result)
{
    std::vector<float> out;
    for (std::uint64_t i = 0; i < result.scores.size(); ++i) {
        out.push_back(result.scores.value<float>(i));
    }
    return out;
}

TEST(bm25, top_k_takes_the_best_rows_with_nan_last_and_no_rows_for_k_up_to_0)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Rows 2 and 4 tie at 3.0 and must come out with the lower row first. Every ordered comparison
    // with NaN is false, so a sort needs a rule of its own for row 1, which puts it behind all the
    // numbers.
    const bm25_score_list scores{{0, 1.0f}, {1, nan}, {2, 3.0f}, {3, 2.0f}, {4, 3.0f}};
    struct k_case {
        std::int32_t k;
        std::vector<long> rows;
    };
    // A limit of 0 or less gives no rows, down to the smallest int32. With 4 the NaN row is left
    // out, and a limit far above the five scores returns them all with that row last.
    const std::vector<k_case> cases{
        {0, {}},     {-1, {}},          {std::numeric_limits<std::int32_t>::min(), {}},
        {2, {2, 4}}, {4, {2, 4, 3, 0}}, {std::numeric_limits<std::int32_t>::max(), {2, 4, 3, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        const auto result = bm25_select_top_k(scores, c.k);
        EXPECT_EQ(rows_of(result), c.rows);
        EXPECT_EQ(result.scores.size(), c.rows.size());
    }
    const auto best = scores_of(bm25_select_top_k(scores, 3));
    EXPECT_EQ(best, (std::vector<float>{3.0f, 3.0f, 2.0f}));
}

// The scoring tasks run on the general background queue.
class bm25_query : public ::testing::Test {
protected:
    // The general background queue is shared by the whole process, so the one in place is kept
    // before the test's own queue replaces it.
    void SetUp() override
    {
        previous_ = async::general_bg_queue();
        async::set_general_bg_queue(async::bg_queue(2));
    }
    // Puts the earlier queue back, so tests that run afterwards in the same process do not use
    // this one.
    void TearDown() override { async::set_general_bg_queue(previous_); }

    async::queue previous_;
};

// A small corpus scored end to end and compared with BM25 computed here from
// the documents themselves.
TEST_F(bm25_query, scores_every_row_as_the_formulas_do)
{
    // The lengths are 2, 4, 4, 1 and 2, so the average is 13 / 5 = 2.6. The document "cat" matches
    // no query token and must not appear in the result.
    const std::vector<std::vector<std::string>> docs{
        {"red", "fox"}, {"blue", "fox", "fox", "jumps"}, {"red", "red", "red", "dog"}, {"cat"}, {"fox", "dog"}};
    // "fox" is asked for twice and so gives two equal records, while the expected scores below
    // count it once. Scoring both records would double its share.
    const std::vector<std::string> query{"fox", "red", "fox"};
    double total = 0;
    for (const auto& d : docs) {
        total += static_cast<double>(d.size());
    }
    const double avg = total / static_cast<double>(docs.size());
    std::vector<bm25_token_statistics> records;
    for (const auto& token : query) {
        bm25_token_statistics r;
        r.token = token;
        r.document_count = static_cast<std::int32_t>(docs.size());
        r.average_document_length = static_cast<float>(avg);
        for (std::size_t row = 0; row < docs.size(); ++row) {
            const auto tf = std::count(docs[row].begin(), docs[row].end(), token);
            // Only rows that contain the token become postings, and the three lists grow together
            // so that they stay in step.
            if (tf > 0) {
                r.row_positions.push_back(static_cast<std::int32_t>(row));
                r.term_frequencies.push_back(static_cast<std::int32_t>(tf));
                r.document_lengths.push_back(static_cast<std::int32_t>(docs[row].size()));
            }
        }
        records.push_back(std::move(r));
    }
    std::map<long, double> expected;
    for (const std::string token : {"fox", "red"}) {
        double n = 0;
        for (const auto& d : docs) {
            // Counts documents, not occurrences: "fox" occurs four times but in three documents,
            // so n is 3.
            n += std::count(d.begin(), d.end(), token) > 0 ? 1 : 0;
        }
        const double idf = reference_idf(static_cast<double>(docs.size()), n);
        for (std::size_t row = 0; row < docs.size(); ++row) {
            const auto tf = static_cast<double>(std::count(docs[row].begin(), docs[row].end(), token));
            if (tf > 0) {
                expected[static_cast<long>(row)] +=
                    reference_score(tf, static_cast<double>(docs[row].size()), avg, idf);
            }
        }
    }
    const auto result = test_support::await(bm25_score_query(std::move(records), 10));
    const auto rows = rows_of(result);
    const auto scores = scores_of(result);
    // Rows 0, 1, 2 and 4 match, so the answer has four rows although ten were asked for; it is not
    // filled up with rows that score nothing.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        ASSERT_TRUE(expected.contains(rows[i]));
        // The reference is worked in double and the scores are floats, so a small difference from
        // rounding is allowed.
        EXPECT_NEAR(scores[i], expected.at(rows[i]), 1e-5);
        if (i > 0) {
            EXPECT_GE(scores[i - 1], scores[i]);
        }
    }
}

// An empty query is not an error: the promise completes with an empty result.
TEST_F(bm25_query, without_tokens_is_empty)
{
    const auto result = test_support::await(bm25_score_query({}, 5));
    EXPECT_TRUE(rows_of(result).empty());
}

} // namespace

namespace {

// Many postings are scored on the workers, few on the calling thread: both
// give the scores of the formulas, highest first.
TEST_F(bm25_query, many_postings_score_as_the_formulas_give)
{
    for (const std::int32_t rows : {1000, 50000}) {
        SCOPED_TRACE(rows);
        // The largest row is (rows - 1) * 3, so with three times as many documents as postings
        // every row number stays inside the collection.
        const std::int32_t documents = rows * 3;
        const float avg = 9.5f;
        std::map<long, double> expected;
        std::vector<bm25_token_statistics> records;
        // One token sits on multiples of 2 and the other on multiples of 3. Rows such as 6 are in
        // both, so the shares of the two tokens must be added for the same row.
        for (const std::int32_t step : {2, 3}) {
            bm25_token_statistics r;
            r.token = step == 2 ? "even" : "third";
            r.document_count = documents;
            r.average_document_length = avg;
            const double idf = reference_idf(static_cast<double>(documents), static_cast<double>(rows));
            for (std::int32_t j = 0; j < rows; ++j) {
                const std::int32_t row = j * step;
                // Frequencies run from 1 to 5 and depend on the token, while lengths run from 4 to
                // 20 and depend only on the row, so both tokens agree on the length of a row they
                // share.
                const std::int32_t tf = 1 + (row * 7 + step) % 5;
                const std::int32_t length = 4 + (row * 13) % 17;
                r.row_positions.push_back(row);
                r.term_frequencies.push_back(tf);
                r.document_lengths.push_back(length);
                expected[row] += reference_score(tf, length, avg, idf);
            }
            records.push_back(std::move(r));
        }
        std::vector<double> best;
        for (const auto& [row, score] : expected) {
            best.push_back(score);
        }
        std::sort(best.begin(), best.end(), std::greater<>());
        const auto result = test_support::await(bm25_score_query(std::move(records), 10));
        const auto found = rows_of(result);
        const auto scores = scores_of(result);
        ASSERT_EQ(found.size(), 10u);
        for (std::size_t i = 0; i < found.size(); ++i) {
            ASSERT_TRUE(expected.contains(found[i]));
            EXPECT_NEAR(scores[i], expected.at(found[i]), 1e-5);
            // Rows with equal scores may change places or drop out at the limit, so the ranking is
            // checked by value: place i must hold the i-th best score. The line above checks that
            // the score belongs to its row.
            EXPECT_NEAR(scores[i], best[i], 1e-5);
        }
    }
}

} // namespace
