// The answers the index holders give without doing any work, and the
// drop-index operation's copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/index/index_holder.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "support/await_promise.hpp"

namespace {

using morvenic::impl::index_holder;
using morvenic_core::index_category;
using morvenic_core::morvenic_index_type;

// Keeps only the row count of each planned range, in order, so the plans below can be written as
// plain lists of sizes. Where a range starts is not compared.
std::vector<std::uint64_t> sizes_of(const std::vector<index_holder::block_range>& ranges)
{
    std::vector<std::uint64_t> out;
    for (const auto& r : ranges) {
        out.push_back(r.rows);
    }
    return out;
}

TEST(index_holder_fixed_answers, embeddings_matrix_and_json_holders_search_no_text)
{
    // Neither holder is given a column, so these answers must come from the holder alone.
    morvenic::impl::embeddings_matrix_index_holder matrix({});
    morvenic::impl::json_index_holder json({});
    // Going through base pointers runs the same checks on both classes by way of the common
    // interface.
    for (index_holder* holder : std::vector<index_holder*>{&matrix, &json}) {
        SCOPED_TRACE(holder->index_type_name());
        EXPECT_FALSE(holder->prefers_full_blocks());
        EXPECT_FALSE(holder->supports_text_search({}));
        EXPECT_FALSE(holder->can_order_by({}));
        auto found = holder->run_query(query_core::text_search_info{});
        // The result has to be there at once: a ready promise shows that no search was started for
        // a query these holders do not serve.
        ASSERT_TRUE(found.is_ready());
        // Awaiting consumes the promise, hence the move; readiness has to be checked before it.
        EXPECT_TRUE(test_support::await(std::move(found)).empty());
    }
    // The size is asserted first because the next line reads element 0.
    ASSERT_EQ(matrix.index_types().size(), 1U);
    EXPECT_EQ(matrix.index_types()[0], (morvenic_core::index_type{morvenic_index_type::pooled_quantized,
                                                                  index_category::embeddings_matrix_index}));
}

TEST(index_holder_fixed_answers, clustered_and_unique_holders_take_no_text_search_or_ordering)
{
    morvenic::impl::clustered_index_holder clustered({}, morvenic_index_type::clustered);
    morvenic::impl::unique_index_holder unique({}, morvenic_index_type::unique);
    EXPECT_FALSE(clustered.supports_text_search({}));
    EXPECT_FALSE(unique.can_order_by({}));
}

// Clustered blocks hold up to 1,000,000 rows: a short tail waits for more
// rows unless every commit is to index everything.
TEST(index_holder_fixed_answers, clustered_holders_plan_a_short_block_only_when_always_indexing)
{
    // The column reference is empty, so the plan can depend only on the holder's block sizes, the
    // row range, the mode and the row ids passed in.
    const morvenic::impl::clustered_index_holder holder{std::weak_ptr<morvenic::column_view>(),
                                                        morvenic_index_type::clustered};
    // Row ids equal positions here, as in a column without gaps, so the planned sizes follow from
    // the row count alone.
    const auto row_id_at = [](std::uint64_t position) { return position; };
    EXPECT_EQ(
        sizes_of(morvenic::impl::pending_block_ranges(holder, 0, 4500, morvenic::indexing_mode::always, row_id_at)),
        std::vector<std::uint64_t>{4500});
    for (const auto mode : {morvenic::indexing_mode::automatic, morvenic::indexing_mode::off}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // 4,500 rows are far below a full block, so outside the always mode the plan is empty and
        // the rows stay unindexed for now.
        EXPECT_EQ(sizes_of(morvenic::impl::pending_block_ranges(holder, 0, 4500, mode, row_id_at)),
                  std::vector<std::uint64_t>{});
    }
    // Two full blocks fit exactly, with no tail, so automatic mode plans all the rows.
    EXPECT_EQ(sizes_of(morvenic::impl::pending_block_ranges(holder, 0, 2000000, morvenic::indexing_mode::automatic,
                                                            row_id_at)),
              (std::vector<std::uint64_t>{1000000, 1000000}));
}

// Without blocks an inverted holder plans blocks of about 200,000 rows; it
// prefers full blocks, so only Always plans a short one.
TEST(index_holder_fixed_answers, inverted_holders_plan_blocks_near_two_hundred_thousand_rows)
{
    const morvenic::impl::inverted_index_holder holder(std::weak_ptr<morvenic::column_view>(),
                                                       morvenic::impl::inverted_index_holder::target::numeric,
                                                       morvenic_index_type::inverted_index);
    const auto row_id_at = [](std::uint64_t position) { return position; };
    struct plan_case {
        morvenic::indexing_mode mode;
        std::uint64_t rows;
        std::vector<std::uint64_t> sizes;
    };
    // In automatic mode a small remainder is spread over the full blocks and a larger one is left
    // waiting. Of 450,000 rows, two blocks of 200,000 leave 50,000, which makes two blocks of
    // 225,000. Of 500,000 rows, 100,000 are left; they are not added to the blocks, and the plan
    // covers only the first 400,000.
    const std::vector<plan_case> cases = {
        {morvenic::indexing_mode::always, 4500, {4500}},
        {morvenic::indexing_mode::automatic, 4500, {}},
        {morvenic::indexing_mode::off, 4500, {}},
        {morvenic::indexing_mode::automatic, 450000, {225000, 225000}},
        {morvenic::indexing_mode::automatic, 500000, {200000, 200000}},
    };
    for (const auto& one : cases) {
        // Names the mode and row count on failure, as the loop runs all the cases inside one test.
        SCOPED_TRACE(std::to_string(static_cast<int>(one.mode)) + " over " + std::to_string(one.rows));
        EXPECT_EQ(sizes_of(morvenic::impl::pending_block_ranges(holder, 0, one.rows, one.mode, row_id_at)), one.sizes);
    }
}

// The JSON index builds blocks of 500,000 rows and takes a partial one; the
// unique index, of 2,000,000 rows, waits for full blocks unless told always.
TEST(index_holder_fixed_answers, json_and_unique_holders_plan_their_blocks)
{
    const std::weak_ptr<morvenic::column_view> gone;
    using mode = morvenic::indexing_mode;
    // Each row carries its own holder, because the two classes share one table; the shared pointer
    // lets several rows use the same holder.
    struct plan {
        std::shared_ptr<index_holder> holder;
        mode m;
        std::uint64_t rows;
        std::vector<std::uint64_t> blocks;
    };
    const auto json = std::make_shared<morvenic::impl::json_index_holder>(gone);
    const auto unique = std::make_shared<morvenic::impl::unique_index_holder>(gone, morvenic_index_type::unique);
    // The 4,500-row cases show the difference: in automatic mode JSON plans them as one partial
    // block while unique plans nothing. Taking partial blocks does not override the mode, though,
    // as JSON still plans nothing when indexing is off.
    const std::vector<plan> plans{
        {json, mode::always, 4500, {4500}},
        {json, mode::automatic, 4500, {4500}},
        {json, mode::off, 4500, {}},
        {json, mode::automatic, 1000000, {500000, 500000}},
        {unique, mode::always, 4500, {4500}},
        {unique, mode::automatic, 4500, {}},
        {unique, mode::automatic, 2000000, {2000000}},
    };
    const auto row_id_at = [](std::uint64_t position) { return position; };
    for (const auto& p : plans) {
        SCOPED_TRACE(p.holder->index_type_name() + " in mode " + std::to_string(static_cast<int>(p.m)) + " over " +
                     std::to_string(p.rows));
        EXPECT_EQ(sizes_of(morvenic::impl::pending_block_ranges(*p.holder, 0, p.rows, p.m, row_id_at)), p.blocks);
    }
}

// Unlike the other holders, this one also plans blocks when indexing is off. For 4,500 rows, two
// blocks of 2,000 leave 500, and sharing those out gives 2,250 each, so no short block remains.
TEST(index_holder_fixed_answers, embeddings_matrix_holders_plan_blocks_near_two_thousand_rows_in_every_mode)
{
    const morvenic::impl::embeddings_matrix_index_holder holder{std::weak_ptr<morvenic::column_view>()};
    const auto row_id_at = [](std::uint64_t position) { return position; };
    for (const auto mode :
         {morvenic::indexing_mode::always, morvenic::indexing_mode::automatic, morvenic::indexing_mode::off}) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_EQ(sizes_of(morvenic::impl::pending_block_ranges(holder, 0, 4500, mode, row_id_at)),
                  (std::vector<std::uint64_t>{2250, 2250}));
    }
}

// The promise must be complete from the start and yield null, so a caller has to test the pointer
// before using it.
TEST(no_indexed_block_op, is_ready_with_an_empty_pointer)
{
    auto none = morvenic::impl::no_indexed_block_op();
    ASSERT_TRUE(none.is_ready());
    EXPECT_EQ(test_support::await(std::move(none)), nullptr);
}

// Compares the copy through its class, its description and its serialised line, so the fields are
// checked by what they produce.
TEST(drop_index_op, a_clone_describes_and_serialises_like_the_original)
{
    morvenic::impl::drop_index_op op;
    // Both fields are set to recognisable values, so a clone that fell back to defaults would not
    // pass as equal by accident.
    op.columnId = 42;
    op.indexType = {morvenic_index_type::bm25, index_category::text_index};
    const auto copy = op.clone();
    // clone() returns a pointer to a base type, so the cast checks that the copy kept its concrete
    // class.
    ASSERT_NE(dynamic_cast<morvenic::impl::drop_index_op*>(copy.get()), nullptr);
    EXPECT_EQ(copy->describe(), op.describe());
    std::string original;
    std::string cloned;
    // Each line is appended to its own string, both empty at the start, so comparing the strings
    // compares just the two serialised operations.
    morvlog::append_operation_line(original, op);
    morvlog::append_operation_line(cloned, *copy);
    EXPECT_EQ(cloned, original);
}

} // namespace
