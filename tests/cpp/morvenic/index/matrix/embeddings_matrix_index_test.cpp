// The embedding-matrix index: pooled token vectors, the blocks a commit
// builds over rows of token vectors, and the MAXSIM search through them,
// checked against MAXSIM computed here over the rows written.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

#include "base/f16.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/matrix/embeddings_matrix_index.hpp"
#include "morvenic/index/matrix/token_pooling.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::column_named;
using morvenic_test::row_ids_of;

// With 8 values per token, the sign bits of a row fill whole bytes for any number of tokens. The
// last test of the file shows that a row whose size is not divisible by 8 is refused when a block
// is built.
constexpr std::int64_t dim = 8;

// Rows of token vectors: row r has `tokens[r]` vectors of `dim` values.
using matrix = std::vector<float>;

// The caller must pass exactly tokens * dim values, laid out token after token.
nd::array float_row(const matrix& values, std::int64_t tokens)
{
    return nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(values.begin(), values.end()),
                                                         icm::shape{tokens, dim});
}

std::vector<float> values_of(const nd::array& a)
{
    // The evaluated array stays in a local while its span is read, and the values are copied out
    // before it goes away.
    const auto e = nd::eval(a);
    const auto span = e.typed_data<float>();
    return {span.begin(), span.end()};
}

// MAXSIM as defined: per query token the best cosine with any row token,
// never below 0, summed.
double reference_maxsim(const matrix& row, const matrix& query)
{
    // A zero vector has no direction, so its cosine is taken as 0 and the division by zero is
    // avoided.
    const auto cosine = [](const float* a, const float* b) {
        double ab = 0, aa = 0, bb = 0;
        for (std::int64_t i = 0; i < dim; ++i) {
            ab += double(a[i]) * b[i];
            aa += double(a[i]) * a[i];
            bb += double(b[i]) * b[i];
        }
        return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
    };
    double sum = 0;
    for (std::size_t q = 0; q < query.size(); q += dim) {
        // Starting from 0 gives the floor: a query token whose cosines are -0.3 and -0.1 adds 0 to
        // the sum, not -0.1.
        double best = 0;
        for (std::size_t r = 0; r < row.size(); r += dim) {
            best = std::max(best, cosine(&query[q], &row[r]));
        }
        sum += best;
    }
    return sum;
}

TEST(pool_token_vectors, rows_below_32_tokens_are_kept_and_longer_rows_averaged_in_32_groups)
{
    struct pooling_case {
        const char* name;
        std::int64_t tokens;
        // The tokens each pooled vector averages.
        std::int64_t group;
    };
    // The group size is the token count divided by 32 and rounded down: 100 / 32 gives 3, which
    // uses 96 tokens and leaves 4 out, and 50 / 32 gives 1. A group of 0 marks the row that is
    // returned unpooled.
    const pooling_case table[] = {
        {"31 tokens stay as they are", 31, 0},
        {"32 tokens: every vector its own group", 32, 1},
        {"50 tokens: the first 32, the last 18 ignored", 50, 1},
        {"100 tokens: groups of 3, the last 4 ignored", 100, 3},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        matrix values(static_cast<std::size_t>(c.tokens * dim));
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The inputs are whole numbers from -9 to 9, so the float sums are exact in any order
            // and the results can be compared with equality instead of a tolerance.
            values[i] = static_cast<float>((i * 37) % 19) - 9.0f;
        }
        const auto pooled = morvenic::impl::pool_token_vectors(float_row(values, c.tokens), dim);
        if (c.group == 0) {
            EXPECT_EQ(pooled.ndim(), 2);
            EXPECT_EQ(values_of(pooled), values);
            continue;
        }
        // A pooled row comes back flat, with 32 * dim values in one dimension, while an unpooled
        // row keeps its two dimensions. Code that reads the result has to tell the two apart.
        ASSERT_EQ(pooled.ndim(), 1);
        const auto got = values_of(pooled);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(32 * dim));
        for (std::int64_t g = 0; g < 32; ++g) {
            for (std::int64_t i = 0; i < dim; ++i) {
                float sum = 0.0f;
                for (std::int64_t j = 0; j < c.group; ++j) {
                    // Group g covers tokens g * group up to, but not including, (g + 1) * group.
                    // With groups of 3, pooled vector 2 is the mean of tokens 6, 7 and 8.
                    sum += values[static_cast<std::size_t>((g * c.group + j) * dim + i)];
                }
                EXPECT_EQ(got[static_cast<std::size_t>(g * dim + i)], sum / static_cast<float>(c.group));
            }
        }
    }
}

TEST(pool_token_vectors, float16_rows_round_every_partial_sum)
{
    // 96 tokens of one value each: groups of 3, the first group 1, 2048, 1.
    icm::vector<base::half> halves(96, base::half(0.0f));
    halves[0] = base::half(1.0f);
    halves[1] = base::half(2048.0f);
    halves[2] = base::half(1.0f);
    const auto row = nd::impl::make_vector_array_with_shape<base::half>(std::move(halves), icm::shape{96, 1});
    const auto pooled = nd::eval(morvenic::impl::pool_token_vectors(row, 1));
    // Above 2048 neighbouring float16 values are 2 apart, so 2049 is a tie and rounds to the even
    // 2048. Then 2048 / 3 is 682.67, which rounds to 682.5 where the step is 0.5. Summing in a
    // wider type would give 2050 / 3, or 683.5 after rounding, so the expected value tells the two
    // ways apart.
    ASSERT_EQ(pooled.dtype(), nd::dtype::float16);
    // 2048 + 1 rounds back to 2048 in float16, twice.
    EXPECT_EQ(static_cast<float>(pooled.typed_data<base::half>()[0]), 682.5f);

    // The same numbers in float32 lose nothing in the sum, which shows that the lower result above
    // comes from the element type and not from the grouping.
    matrix floats(96, 0.0f);
    floats[0] = 1.0f;
    floats[1] = 2048.0f;
    floats[2] = 1.0f;
    const auto pooled32 = values_of(
        morvenic::impl::pool_token_vectors(nd::impl::make_vector_array_with_shape<float>(
                                               icm::vector<float>(floats.begin(), floats.end()), icm::shape{96, 1}),
                                           1));
    EXPECT_FLOAT_EQ(pooled32[0], 2050.0f / 3.0f);
}

TEST(pool_token_vectors, a_dimension_other_than_the_rows_is_refused)
{
    // The row has 40 tokens, enough to be pooled, and its 320 values would also divide evenly by
    // 4. The refusal therefore has to come from comparing the dimension itself, not from a
    // leftover in the size.
    const auto row = float_row(matrix(40 * dim, 1.0f), 40);
    EXPECT_EQ(test_support::thrown_text<std::invalid_argument>([&] { morvenic::impl::pool_token_vectors(row, 4); }),
              "Input vector dimension does not match the specified dimension. shape: (40, 8) | dim: 4");
}

class embeddings_matrix_index : public morvenic_test::container_test {
protected:
    // Column "m" of [tokens, 8] float32 rows with the index, `rows` rows of
    // 2 to 40 tokens drawn from a fixed seed, committed (the commit builds
    // the blocks).
    std::shared_ptr<morvenic::data_container> indexed(std::size_t rows)
    {
        auto c = open();
        c->set_indexing_mode(morvenic::indexing_mode::always);
        // The -1 leaves the token count free from row to row, while each token keeps dim values.
        c->create_column("m", morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{-1, dim})));
        std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "m"))
            ->create_index({morvenic_core::morvenic_index_type::pooled_quantized,
                            morvenic_core::index_category::embeddings_matrix_index});
        std::mt19937 draw(11);
        std::uniform_int_distribution<std::int64_t> token_count(1, 20);
        std::normal_distribution<float> value(0.0f, 1.0f);
        icm::vector<nd::array> arrays;
        for (std::size_t r = 0; r < rows; ++r) {
            // Doubling a draw of 1 to 20 gives even counts from 2 to 40, which covers both rows
            // short enough to stay unpooled and rows of 32 tokens or more.
            const auto tokens = token_count(draw) * 2;
            matrix m(static_cast<std::size_t>(tokens * dim));
            for (auto& v : m) {
                v = value(draw);
            }
            // written_ is indexed by the row's original position, and the reference scores rely on
            // that. A second call in the same test would append to it and break the match between
            // index and row.
            written_.push_back(m);
            arrays.push_back(float_row(m, tokens));
        }
        await(c->append_rows({{"m", nd::impl::make_dynamic_array(std::move(arrays))}}));
        await(c->create_transaction());
        return c;
    }

    // Gives null when the column's holder is of another kind, so a test should check the result
    // before using it.
    static std::shared_ptr<morvenic::impl::embeddings_matrix_index_holder> holder_of(const morvenic::data_container& c)
    {
        return std::dynamic_pointer_cast<morvenic::impl::embeddings_matrix_index_holder>(
            column_named(c, "m")->holder());
    }

    // The k best rows by MAXSIM among `rows`, best first (highest first when
    // descending).
    std::vector<long> best_rows(const matrix& query, std::vector<long> rows, std::size_t k, bool descending) const
    {
        // Scores are recomputed with the reference at each comparison, and rows with equal scores
        // keep the order in which they were passed in. The list is taken by value, so the caller's
        // candidates stay as they were.
        std::stable_sort(rows.begin(), rows.end(), [&](long a, long b) {
            const auto sa = reference_maxsim(written_[static_cast<std::size_t>(a)], query);
            const auto sb = reference_maxsim(written_[static_cast<std::size_t>(b)], query);
            return descending ? sa > sb : sa < sb;
        });
        rows.resize(std::min(k, rows.size()));
        return rows;
    }

    std::vector<matrix> written_;
};

std::vector<long> result_rows(const query_core::query_result& result)
{
    std::vector<long> rows;
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        rows.push_back(result.rows[i]);
    }
    return rows;
}

TEST_F(embeddings_matrix_index, a_commit_builds_blocks_near_2000_rows_that_reopen_with_the_branch)
{
    auto c = indexed(4500);
    // The checks run on a newly opened container, so what they see has to come from the stored
    // branch and not from the state of the one that wrote it.
    const auto reopened = open_fresh();
    const auto holder = holder_of(*reopened);
    ASSERT_NE(holder, nullptr);
    const auto ids = row_ids_of(*reopened);
    EXPECT_EQ(holder->indexed_rows(ids), 4500u);
    EXPECT_GE(holder->block_count(), 2u);
    std::size_t stored = 0;
    // Each block the holder reports must match one stored operation. Blocks stay under 4000 rows,
    // so 4500 rows need at least two, and the exact split is left open.
    for (const auto& commit : reopened->snapshot()->commits) {
        for (const auto& op : commit->operations) {
            if (const auto* block = dynamic_cast<const morvenic::impl::add_matrix_block_op*>(op.get())) {
                ++stored;
                EXPECT_LT(std::get<morvenic::impl::index_row_range>(block->range).size, 4000u);
                EXPECT_EQ(block->data->pooledData.size(), 1u);
                EXPECT_EQ(block->data->quantizedData.size(), 1u);
            }
        }
    }
    EXPECT_EQ(stored, holder->block_count());
}

TEST_F(embeddings_matrix_index, searches_give_the_best_rows_by_exact_maxsim)
{
    // The row count is tied to the table below: with k = 6, ten times k is 60. Adding rows without
    // raising k could leave some of them out of the exact pass, and the comparison with the full
    // reference would no longer be fair.
    auto c = indexed(60);
    const auto holder = holder_of(*c);
    ASSERT_NE(holder, nullptr);
    std::mt19937 draw(5);
    std::normal_distribution<float> value(0.0f, 1.0f);
    matrix query(static_cast<std::size_t>(4 * dim));
    for (auto& v : query) {
        v = value(draw);
    }
    std::vector<long> all(60);
    std::iota(all.begin(), all.end(), 0);
    struct search_case {
        const char* name;
        std::int32_t k;
        bool descending;
        std::vector<long> allowed;
    };
    // With 10 k at least the row count every row reaches the exact pass, so
    // the answer is the exact top k.
    const search_case table[] = {
        {"top 6, highest first", 6, true, {}},  {"lowest 6 first", 6, false, {}},
        {"more than there are", 100, true, {}}, {"among allowed rows", 6, true, {2, 7, 8, 30, 31, 59}},
        {"an empty filter", 6, true, {-1}},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        // A null pointer means no filter, while a set with no rows means that nothing is allowed.
        // The -1 in the table is skipped when the set is filled, which is how the "an empty
        // filter" case gets an empty but non-null set and expects no result.
        std::shared_ptr<const icm::roaring> allowed;
        std::vector<long> candidates = all;
        if (!t.allowed.empty()) {
            auto set = std::make_shared<icm::roaring>();
            candidates.clear();
            for (const auto r : t.allowed) {
                if (r >= 0) {
                    set->add(static_cast<std::uint64_t>(r));
                    candidates.push_back(r);
                }
            }
            allowed = set;
        }
        const auto result = await(holder->search(float_row(query, 4), t.k, t.descending, allowed));
        const auto expected = best_rows(query, candidates, static_cast<std::size_t>(t.k), t.descending);
        EXPECT_EQ(result_rows(result), expected);
        const auto scores = values_of(result.scores);
        ASSERT_EQ(scores.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The reference adds up in double while the returned scores are read as float, hence
            // the tolerance. With four query tokens a score lies between 0 and 4.
            EXPECT_NEAR(scores[i], reference_maxsim(written_[static_cast<std::size_t>(expected[i])], query), 1e-4);
        }
    }
}

TEST_F(embeddings_matrix_index, deleted_rows_are_never_returned_and_the_rest_keep_their_new_positions)
{
    auto c = indexed(40);
    c->delete_rows(std::vector<std::int64_t>{0, 1, 2, 3, 4});
    await(c->create_transaction());
    const auto holder = holder_of(*c);
    // written_ still uses the positions from before the deletion, so entry 10 is the row that
    // moved to 5. Its score against itself is its own token count, the highest possible, since no
    // cosine exceeds 1.
    const auto& query = written_[10];
    const auto result =
        await(holder->search(float_row(query, static_cast<std::int64_t>(query.size() / dim)), 3, true, nullptr));
    // The row searched for itself scores best; it now sits at position 5.
    ASSERT_FALSE(result_rows(result).empty());
    EXPECT_EQ(result_rows(result).front(), 5);
    // The reference ranks the 35 surviving rows by their old numbers, 5 to 39. Subtracting 5 then
    // turns them into the new positions the search reports.
    std::vector<long> rest(35);
    std::iota(rest.begin(), rest.end(), 5);
    const auto expected = best_rows(query, rest, 3, true);
    std::vector<long> shifted;
    for (const auto r : expected) {
        shifted.push_back(r - 5);
    }
    EXPECT_EQ(result_rows(result), shifted);
}

TEST_F(embeddings_matrix_index, a_query_that_is_not_a_matrix_is_refused)
{
    auto c = indexed(4);
    const auto holder = holder_of(*c);
    const auto flat = nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(8, 1.0f), icm::shape{8});
    // Nothing is awaited here, so the exception has to leave the call to search itself. An error
    // that only surfaced in the awaited result would fail this test.
    EXPECT_EQ(test_support::thrown_text<morvenic::dimensions_missmatch>(
                  [&] { (void)holder->search(flat, 1, true, nullptr); }),
              "dimensions of input for embedding matrix search should be 2, provided 1");
}

} // namespace

namespace {

TEST_F(embeddings_matrix_index, a_block_with_a_null_row_gives_no_operation_and_one_of_odd_size_fails)
{
    auto c = indexed(4);
    const auto holder = holder_of(*c);
    const morvenic::impl::index_holder::block_range range{row_ids_of(*c).row_id_at(0), 2};
    icm::vector<nd::array> with_null;
    with_null.push_back(float_row(matrix(2 * dim, 1.0f), 2));
    with_null.push_back(nd::array());
    // A null row makes the awaited result a null operation and not an exception, so a caller of
    // build_block has to check for null before it uses what it gets.
    EXPECT_EQ(await(holder->build_block(range, nd::impl::make_dynamic_array(std::move(with_null)))), nullptr);

    // [5, 3]: 15 sign bits do not fill whole bytes.
    icm::vector<nd::array> odd;
    odd.push_back(nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(15, 1.0f), icm::shape{5, 3}));
    // The size error likewise has to be thrown by build_block directly, before there is anything
    // to await.
    EXPECT_EQ(test_support::thrown_text<nd::invalid_operation>(
                  [&] { (void)holder->build_block(range, nd::impl::make_dynamic_array(std::move(odd))); }),
              "Invalid Operation: Quantization requires arrays of size divisible by 8");
}

} // namespace
