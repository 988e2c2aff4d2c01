/*
 * Checks what index holders share: keeping applied blocks, adding up their rows, and refusing work
 * that a kind of index cannot do. The first test drives the bookkeeping through a test holder, and
 * the other two use real holders, whose refusals must carry the index name in the text.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/exceptions.hpp"
#include "morvenic/index_holders.hpp"
#include "../support/await_promise.hpp"
#include "test_column_view.hpp"
#include "test_index_holder.hpp"

namespace {

using morvenic::impl::index_holder;
using morvenic_test::test_block_op;
using morvenic_test::test_index_holder;
using kind = morvenic_core::morvenic_index_type;

TEST(index_holder, applied_blocks_are_copies_that_add_their_rows)
{
    test_index_holder holder(4, false);
    test_block_op block(5);
    holder.apply_block(block);
    // The holder must have its own copy by now: a block shared with the caller would bring the
    // 1000 into the total checked below.
    block.rows = 1000;
    holder.apply_block(test_block_op(3));
    EXPECT_EQ(holder.block_count(), 2u);
    EXPECT_EQ(holder.covered_rows(), 8u);

    holder.clear();
    EXPECT_EQ(holder.block_count(), 0u);
    EXPECT_EQ(holder.covered_rows(), 0u);
}

TEST(index_holder, holders_without_a_builder_fail_the_build_with_the_index_name)
{
    auto column = morvenic_test::test_column_view::make("words", morvenic_core::type::make_text());
    morvenic::impl::inverted_index_holder holder(column, morvenic::impl::inverted_index_holder::target::text,
                                                 kind::bm25);
    EXPECT_EQ(holder.rows_per_block(), 0u);
    const auto message = test_support::failure_text<morvenic::exception>(
        holder.build_blocks({index_holder::block_range{1, 10}}, [](double) {}));
    EXPECT_EQ(message, "Index building is not available for bm25");
}

TEST(index_holder, the_base_answers_no_search)
{
    morvenic::impl::embeddings_matrix_index_holder holder({});
    EXPECT_FALSE(holder.can_order_by({}));
    EXPECT_FALSE(holder.supports_text_search({}));
    EXPECT_FALSE(holder.supports_inverted_search());
    // The questions above answer false, while the searches themselves fail with a message, so a
    // caller that skips the questions gets an error and not an empty result.
    EXPECT_EQ(test_support::failure_text<morvenic::exception>(holder.top_k({}, {}, nullptr)),
              "Top-k search is not available for EmbeddingsMatrixIndexType");
    EXPECT_EQ(test_support::failure_text<morvenic::exception>(
                  holder.run_query(query_core::inverted_index_search_info{})),
              "Inverted index search is not available for EmbeddingsMatrixIndexType");
}

} // namespace
