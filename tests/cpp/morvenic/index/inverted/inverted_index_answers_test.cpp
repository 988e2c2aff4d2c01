// The planner's questions to an inverted index: which ORDER BY it serves at
// which coverage, which lookups it answers, and its block size.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "icm/shape.hpp"
#include "morvenic/index/inverted/inverted_index_answers.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "query_core/exception.hpp"
#include "query_core/expr.hpp"

namespace {

using morvenic::impl::inverted_index_traits;
using kind = morvenic_core::morvenic_index_type;

// The first field tells a number column from a text column and the second gives the index type;
// both together decide the answers below. A third field, left at its default here, tells whether a
// row holds a single element.
const inverted_index_traits numeric_inverted{true, kind::inverted_index};
const inverted_index_traits text_exact{false, kind::exact_text};
const inverted_index_traits text_bm25{false, kind::bm25};
const inverted_index_traits text_inverted{false, kind::inverted_index};

query_core::expr column(std::string name)
{
    return query_core::expr(query_core::column_expr{std::move(name), ""});
}

query_core::top_k_request scalar_order(std::int32_t limit)
{
    query_core::top_k_request request;
    request.order = column("year");
    request.limit = limit;
    return request;
}

// The request is complete and valid, with two arguments and a limit, so the direction is the only
// thing a caller varies: 1 for descending, 0 for ascending.
query_core::top_k_request bm25_order(std::uint8_t descending)
{
    query_core::top_k_request request;
    request.order = query_core::make_function("BM25_SIMILARITY",
                                              query_core::expr_vector{column("t"), query_core::expr(std::string("q"))});
    request.limit = 10;
    request.descending = descending;
    return request;
}

// An order is served when at least half the rows are indexed or when no more than 50,000 are left
// to read from the column. An empty table is not served.
TEST(inverted_index_answers, a_scalar_order_is_served_by_its_coverage)
{
    struct coverage_case {
        std::uint64_t rows;
        std::uint64_t indexed;
        bool served;
    };
    // For 10 rows and 12 indexed, a plain unsigned difference would wrap to a huge number of
    // unindexed rows, so that case must count as full coverage. For 200,001 rows and 100,000
    // indexed both conditions fail: 100,001 rows are unindexed and twice 100,000 is one short.
    const std::vector<coverage_case> cases{
        {0, 0, false},           {10, 10, true},
        {10, 12, true},          {60000, 10000, true}, // 50,000 unindexed rows are still read
        {60001, 10000, false},                         // 50,001 are not, with less than half indexed
        {200000, 100000, true},                        // half indexed
        {200001, 100000, false},                       // just below half
        {1000000, 0, false},     {1000000, 999999, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "/" + std::to_string(c.indexed));
        EXPECT_EQ(morvenic::impl::inverted_can_order_by(numeric_inverted, scalar_order(5), c.rows, c.indexed),
                  c.served);
        EXPECT_EQ(morvenic::impl::inverted_can_order_by(text_exact, scalar_order(5), c.rows, c.indexed), c.served);
    }
}

// A BM25 order is served by every index type tried here, but only from the highest score down. A
// scalar order needs a numeric inverted index or, as shown above, an exact text one, and a limit
// above 0.
TEST(inverted_index_answers, other_orders_are_served_only_as_bm25_descending)
{
    struct order_case {
        std::string name;
        inverted_index_traits index;
        query_core::top_k_request request;
        bool served;
    };
    const std::vector<order_case> cases{
        {"bm25 descending on a bm25 index", text_bm25, bm25_order(1), true},
        {"bm25 descending on any inverted index", numeric_inverted, bm25_order(1), true},
        {"bm25 ascending", text_bm25, bm25_order(0), false},
        {"a scalar order on a bm25 index", text_bm25, scalar_order(5), false},
        {"a scalar order on a text inverted index", text_inverted, scalar_order(5), false},
        {"a scalar order without a limit", numeric_inverted, scalar_order(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With all 100 rows indexed, coverage cannot be the reason for a refusal, so each answer
        // depends on the index and the order alone.
        EXPECT_EQ(morvenic::impl::inverted_can_order_by(c.index, c.request, 100, 100), c.served);
    }
    query_core::top_k_request wrong_arity;
    wrong_arity.order = query_core::make_function("BM25_SIMILARITY", query_core::expr_vector{column("t")});
    // A BM25 call with one argument is a malformed expression and raises an error; answering false
    // would hide the mistake behind a plain scan.
    EXPECT_THROW((void)morvenic::impl::inverted_can_order_by(text_bm25, wrong_arity, 1, 1), query_core::expr_error);
}

// Token lookups and whole-value lookups exclude each other on text: exact text answers only whole
// values, BM25 only tokens.
TEST(inverted_index_answers, lookups_follow_target_and_kind)
{
    query_core::text_search_info tokens;
    tokens.mode = 0;
    query_core::text_search_info whole;
    whole.mode = query_core::text_search_info::whole_value_mode;
    EXPECT_TRUE(morvenic::impl::inverted_supports_text_search(text_bm25, tokens));
    EXPECT_TRUE(morvenic::impl::inverted_supports_text_search(numeric_inverted, tokens));
    EXPECT_TRUE(morvenic::impl::inverted_supports_text_search(text_exact, whole));
    EXPECT_FALSE(morvenic::impl::inverted_supports_text_search(text_exact, tokens));
    EXPECT_FALSE(morvenic::impl::inverted_supports_text_search(text_bm25, whole));
    // This pairing, like the one at the end for a text index, throws instead of answering false,
    // so a caller must match the question to the column's type before asking.
    EXPECT_THROW((void)morvenic::impl::inverted_supports_text_search(numeric_inverted, whole), std::bad_variant_access);
    EXPECT_TRUE(morvenic::impl::inverted_supports_inverted_search(numeric_inverted));
    EXPECT_THROW((void)morvenic::impl::inverted_supports_inverted_search(text_inverted), std::bad_variant_access);
}

TEST(inverted_index_answers, rows_of_several_elements_are_left_to_the_scan)
{
    struct shape_case {
        std::string name;
        icm::shape shape;
        bool one;
    };
    // A shape passes when its known extents multiply to at most one, so [0] and [1, 1] do. An
    // unknown extent or a dynamic shape might hold more, and so counts as several.
    const std::vector<shape_case> cases{
        {"scalar", icm::shape(), true},
        {"[1]", icm::shape{1}, true},
        {"[1, 1]", icm::shape{1, 1}, true},
        {"[0]", icm::shape{0}, true},
        {"[2]", icm::shape{2}, false},
        {"[1, 3]", icm::shape{1, 3}, false},
        {"[None]", icm::shape{icm::shape::unknown_extent}, false},
        {"dynamic", icm::shape::dynamic(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(morvenic::impl::holds_one_element_per_row(c.shape), c.one);
    }
    // The third field is false for rows with several elements. Coverage is full in the checks
    // below, so this field alone turns the answers to false.
    const inverted_index_traits numeric_several{true, kind::inverted_index, false};
    const inverted_index_traits exact_several{false, kind::exact_text, false};
    EXPECT_FALSE(morvenic::impl::inverted_supports_inverted_search(numeric_several));
    EXPECT_FALSE(morvenic::impl::inverted_can_order_by(numeric_several, scalar_order(5), 100, 100));
    EXPECT_FALSE(morvenic::impl::inverted_can_order_by(exact_several, scalar_order(5), 100, 100));
    // A BM25 order scores tokens, not elements: it stays served.
    EXPECT_TRUE(morvenic::impl::inverted_can_order_by({false, kind::bm25, false}, bm25_order(1), 100, 100));
}

// The size is 2,000,000 divided by the first block's average length, cut to a whole number:
// 2,000,000 / 3 gives 666,666. With no block, or an average of 0 or NaN, it falls back to 200,000
// rows.
TEST(inverted_index_answers, rows_per_block_aims_at_two_million_tokens_from_the_first_block)
{
    struct block_case {
        std::vector<double> averages;
        std::uint64_t expected;
    };
    const std::vector<block_case> cases{
        {{}, 200000},
        {{20.0}, 100000},
        {{3.0, 100.0}, 666666}, // truncated; only the first block counts
        {{0.0}, 200000},        // rows without tokens divide by nothing
        {{std::numeric_limits<double>::quiet_NaN()}, 200000},
        {{3e6}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<morvenic::impl::indexed_block> blocks;
        for (const auto average : c.averages) {
            auto data = std::make_shared<morvenic::impl::inverted_hmaps_t>();
            data->avgDocLength = average;
            // The mapping is only there to make a complete block. The expected sizes follow from
            // the averages, not from the ten rows it covers.
            blocks.push_back({icm::index_mapping_t<std::uint64_t>::slice(0, 10, 1), std::move(data)});
        }
        EXPECT_EQ(morvenic::impl::inverted_rows_per_block(blocks), c.expected);
    }
}

} // namespace
