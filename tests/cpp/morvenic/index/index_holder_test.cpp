/*
 * Checks how an index holder takes index blocks against a table's current row ids: a block is
 * accepted only when it continues the rows already covered, and a refusal comes back as a value
 * with a code and details. The tests on coverage build a list of two segments, apply block
 * operations in row order and read the outcome through indexed_rows, is_stale and blocks. A row id
 * carries its segment in the high 32 bits and its offset in the low ones, while coverage is
 * counted in positions, so a delete moves later rows to lower positions but leaves their ids
 * alone. The last test sets a reading thread against one that applies and clears blocks.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/container/row_id_index.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/test_column_view.hpp"
#include "morvenic/test_index_holder.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "support/await_promise.hpp"
#include "support/eventually.hpp"

namespace {

using morvenic::impl::index_holder;
using morvenic::impl::row_id_index;
using morvenic_test::test_block_op;
using morvenic_test::test_index_holder;
using kind = morvenic_core::morvenic_index_type;

// Segment 3 holds positions 0 to 3 (offsets 0 to 3), segment 5 positions 4
// to 9 (offsets 0 to 5).
constexpr std::uint64_t seg3 = std::uint64_t{3} << 32;
// The ids seg3 + 3 and seg5 are far apart as numbers yet sit at neighbouring positions 3 and 4, so
// continuity cannot be judged by adding one to an id.
constexpr std::uint64_t seg5 = std::uint64_t{5} << 32;

// Gives each test its own list of ten rows, so a test can erase rows without touching another.
// Runs are added as segment and row count, in position order.
row_id_index two_segments()
{
    row_id_index ids;
    ids.add_run(3, 4);
    ids.add_run(5, 6);
    return ids;
}

// A block in the range form, or in the block-id form when `rows` is unset.
struct block_entry {
    // A full row id in the range form. In the block-id form only its high 32 bits, the segment
    // number, are used.
    std::uint64_t first = 0;
    std::optional<std::uint64_t> rows;
};

// One sequence of blocks put to a new holder. The expectations describe the holder after the last
// block, and a refused block appears in `issues` but leaves no list in `rows`.
struct apply_case {
    std::string name;
    std::vector<std::uint64_t> erased; // row ids deleted before the blocks
    std::vector<block_entry> blocks;
    // The issue of each refused block, as "code|details".
    std::vector<std::string> issues;
    std::uint64_t indexed_rows;
    // The row ids of every applied block, one list per block.
    std::vector<std::vector<std::uint64_t>> rows;
};

// Counts up by plain addition, so a call must stay inside one segment: ids_from(seg3, 5) would end
// in seg3 + 4, an id that two_segments does not hold. Zero rows give an empty list.
std::vector<std::uint64_t> ids_from(std::uint64_t first, std::uint64_t n)
{
    std::vector<std::uint64_t> out;
    for (std::uint64_t k = 0; k < n; ++k) {
        out.push_back(first + k);
    }
    return out;
}

std::vector<std::uint64_t> joined(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case runs the same loop, so a new rule about accepting blocks needs only a new entry. The
// details of a gap name positions, while those of duplicate, compacted and stale blocks name the
// block's first row id.
TEST(index_holder, applies_only_blocks_that_continue_the_covered_rows)
{
    // In the gap case, two rows are covered, so position 2 must come next, but seg5 stands at
    // position 4. In the two-segment case, four rows from seg3 + 2 take positions 2 to 5: the ids
    // seg3 + 2, seg3 + 3, seg5 and seg5 + 1.
    const std::vector<apply_case> cases{
        {"first block at position 0", {}, {{seg3, 2}}, {}, 2, {ids_from(seg3, 2)}},
        {"first block starting later",
         {},
         {{seg3 + 2, 2}},
         {"discontinuous_index_data|expected_row_id: 0, actual_row_id: 2"},
         0,
         {}},
        {"a block over two segments",
         {},
         {{seg3, 2}, {seg3 + 2, 4}},
         {},
         6,
         {ids_from(seg3, 2), joined(ids_from(seg3 + 2, 2), ids_from(seg5, 2))}},
        {"a gap after the first block",
         {},
         {{seg3, 2}, {seg5, 2}},
         {"discontinuous_index_data|expected_row_id: 2, actual_row_id: 4"},
         2,
         {ids_from(seg3, 2)}},
        {"a repeat reaching beyond the prefix",
         {},
         {{seg3, 4}, {seg3 + 2, 8}},
         {"duplicate_index_data|row_id: " + std::to_string(seg3 + 2)},
         4,
         {ids_from(seg3, 4)}},
        {"a compacted segment",
         {},
         {{std::uint64_t{9} << 32, 2}},
         {"compacted_index_data|row_id: " + std::to_string(std::uint64_t{9} << 32)},
         0,
         {}},
        {"block-id form after a range",
         {},
         {{seg3, 4}, {seg5, std::nullopt}},
         {},
         10,
         {ids_from(seg3, 4), ids_from(seg5, 6)}},
        // A record without its last row whose run has a gap may have been
        // built over the rows before the delete: it is not used.
        {"rows deleted before the block",
         {seg5 + 1},
         {{seg3, 4}, {seg5, 4}},
         {"stale_index_data|row_id: " + std::to_string(seg5)},
         4,
         {ids_from(seg3, 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ids = two_segments();
        for (const auto id : c.erased) {
            // Deleting comes before any block is applied, so the block meets a run that already
            // has a hole. Without seg5 + 1 the list holds nine rows and the other ids keep their
            // values.
            ids.erase(id);
        }
        test_index_holder holder(4, false);
        // A new holder covers nothing, and as the list has rows, that alone makes it stale.
        EXPECT_EQ(holder.indexed_rows(ids), 0u);
        EXPECT_TRUE(holder.is_stale(ids));
        std::vector<std::string> issues;
        for (const auto& entry : c.blocks) {
            // The block-id form names a whole segment, so the shift takes the segment number out
            // of the id: seg5 gives 5, whose six rows follow the four of segment 3 to reach 10.
            const auto op = entry.rows ? test_block_op(entry.first, *entry.rows)
                                       : test_block_op(static_cast<std::uint32_t>(entry.first >> 32));
            // An empty result means the block was taken. A refusal does not end the loop, so the
            // coverage checked below also shows that the refused block added nothing.
            if (auto refused = holder.apply_block(op, ids)) {
                issues.push_back(refused->code + "|" + refused->details);
            }
        }
        EXPECT_EQ(issues, c.issues);
        EXPECT_EQ(holder.indexed_rows(ids), c.indexed_rows);
        // Stale means that fewer rows are covered than the list now holds, so the expected flag
        // follows from the count and needs no column of its own in the table.
        EXPECT_EQ(holder.is_stale(ids), c.indexed_rows < ids.size());
        std::vector<std::vector<std::uint64_t>> rows;
        for (const auto& block : holder.blocks()) {
            // Expanding the mapping to plain ids lets a slice and a merged mapping be compared
            // with the same kind of expected list.
            const auto listed = block.rows.materialize();
            rows.emplace_back(listed.begin(), listed.end());
        }
        EXPECT_EQ(rows, c.rows);
    }
}

// The block covers ten positions and then the last two rows go. The answer must be worked out from
// the rows still present, 8, because a remembered count of 10 would exceed the table.
TEST(index_holder, indexed_rows_never_exceed_the_row_count_after_deletes_at_the_end)
{
    auto ids = two_segments();
    test_index_holder holder(4, false);
    ASSERT_FALSE(holder.apply_block(test_block_op(seg3, 10), ids));
    EXPECT_FALSE(holder.is_stale(ids));
    ids.erase(seg5 + 5);
    ids.erase(seg5 + 4);
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(holder.indexed_rows(ids), 8u);
    EXPECT_FALSE(holder.is_stale(ids));
}

// The block's last row deleted: the rows after it are still not covered,
// so a search still reads them from the column.
TEST(index_holder, a_deleted_last_row_of_the_blocks_covers_no_row_after_it)
{
    auto ids = two_segments();
    test_index_holder holder(4, false);
    ASSERT_FALSE(holder.apply_block(test_block_op(seg3, 4), ids));
    EXPECT_EQ(holder.indexed_rows(ids), 4u);
    ids.erase(seg3 + 3);
    EXPECT_EQ(ids.size(), 9u);
    // Rows seg3 to seg3 + 2 survive at positions 0 to 2, and seg5 moves up to position 3. Keeping
    // the old count of 4 would claim seg5 as indexed, and a search would miss it.
    EXPECT_EQ(holder.indexed_rows(ids), 3u);
    EXPECT_TRUE(holder.is_stale(ids));
}

// The form of the mapping matters here, not just its rows: consecutive ids stay one slice, and
// only a block that crosses a segment border needs a merged mapping with one part for each
// stretch.
TEST(index_holder, a_block_within_one_stretch_is_one_slice_and_across_segments_a_merged_mapping)
{
    const auto ids = two_segments();
    test_index_holder holder(4, false);
    ASSERT_FALSE(holder.apply_block(test_block_op(seg3, 3), ids));
    // Three rows from seg3 + 3 are seg3 + 3, seg5 and seg5 + 1, so the ids jump after the first
    // one.
    ASSERT_FALSE(holder.apply_block(test_block_op(seg3 + 3, 3), ids));
    const auto blocks = holder.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].rows.kind(), icm::index_mapping_t<std::uint64_t>::slice_kind);
    EXPECT_EQ(blocks[1].rows.kind(), icm::index_mapping_t<std::uint64_t>::merged_kind);
    EXPECT_EQ(blocks[1].rows.merged_parts().parts.size(), 2u);
}

// Clearing must reset the coverage as well as the list. If the old coverage stayed, the block at
// seg3 would be refused as a duplicate the second time.
TEST(index_holder, clear_then_the_same_blocks_rebuild_the_same_list)
{
    const auto ids = two_segments();
    test_index_holder holder(4, false);
    const std::vector<test_block_op> ops{test_block_op(seg3, 4), test_block_op(seg5, 6)};
    for (const auto& op : ops) {
        ASSERT_FALSE(holder.apply_block(op, ids));
    }
    // This is a copy, so it still holds the first list after the holder has been cleared.
    const auto before = holder.blocks();
    holder.clear();
    EXPECT_EQ(holder.block_count(), 0u);
    EXPECT_EQ(holder.indexed_rows(ids), 0u);
    for (const auto& op : ops) {
        ASSERT_FALSE(holder.apply_block(op, ids));
    }
    const auto after = holder.blocks();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t k = 0; k < after.size(); ++k) {
        const auto a = after[k].rows.materialize();
        const auto b = before[k].rows.materialize();
        // The form of std::equal with four iterators also compares the lengths, so a list that is
        // only a prefix of the other does not pass.
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
    }
}

TEST(index_holder, an_inverted_block_shares_its_payload_with_the_operation)
{
    const auto ids = two_segments();
    test_index_holder holder(4, false);
    morvenic::impl::add_inverted_block_op op;
    op.range = morvenic::impl::index_row_range{seg3, 4};
    ASSERT_FALSE(holder.apply_block(op, ids));
    // The two pointers differ in type, so they are compared as plain addresses. Equal addresses
    // show that the block refers to the operation's own payload and not to a copy.
    EXPECT_EQ(holder.blocks().at(0).data.get(), static_cast<const void*>(op.data.get()));
}

TEST(index_holder, a_holder_whose_column_is_gone_fails_in_order)
{
    test_index_holder holder(4, false);
    EXPECT_EQ(test_support::thrown_text<morvenic::exception>([&] { (void)holder.owner_state(); }),
              "The indexed column is no longer available");
}

// The build call itself must return normally: its result is handed to failure_text, so the error
// has to arrive through the promise. This differs from owner_state, whose exception is thrown at
// the call.
TEST(index_holder, holders_without_a_builder_fail_the_build_with_the_index_name)
{
    test_index_holder holder(0, false);
    EXPECT_EQ(holder.rows_per_block(), 0u);
    const auto message = test_support::failure_text<morvenic::exception>(
        holder.build_blocks({index_holder::block_range{1, 10}}, [](double) {}));
    EXPECT_EQ(message, "Index building is not available for test");
}

// The yes-or-no questions answer false, while a search started in spite of that fails through its
// promise with a text ending in the index type's name.
TEST(index_holder, the_base_answers_no_search)
{
    // The unique index keeps the base's answers: it serves no search.
    morvenic::impl::unique_index_holder holder({}, morvenic_core::morvenic_index_type::unique);
    EXPECT_FALSE(holder.can_order_by({}));
    EXPECT_FALSE(holder.supports_text_search({}));
    EXPECT_FALSE(holder.supports_inverted_search());
    EXPECT_EQ(test_support::failure_text<morvenic::exception>(holder.top_k({}, {}, nullptr)),
              "Top-k search is not available for unique");
    EXPECT_EQ(
        test_support::failure_text<morvenic::exception>(holder.run_query(query_core::inverted_index_search_info{})),
        "Inverted index search is not available for unique");
}

} // namespace

namespace {

// Searches copy the block list on workers while the main queue applies and
// clears blocks: every copy is whole, a prefix of the applied blocks.
TEST(index_holder, block_copies_taken_while_blocks_are_applied_and_cleared_are_whole)
{
    const auto ids = two_segments();
    test_index_holder holder(4, false);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> copies{0};
    std::thread reader([&] {
        while (!done.load()) {
            const auto blocks = holder.blocks();
            // Each list starts again at seg3 after a clear, so a copy must begin there whatever
            // the round. An empty copy, taken just after a clear, passes without any check.
            std::uint64_t expected_first = seg3;
            for (const auto& block : blocks) {
                ASSERT_EQ(block.rows.size(), 2u);
                ASSERT_EQ(block.rows[0], expected_first);
                ASSERT_NE(block.data, nullptr);
                // After the block ending in seg3 + 3 the next id would be seg3 + 4, which does not
                // exist, so the walk goes on at seg5. After the block of seg3 and seg3 + 1 it
                // simply expects seg3 + 2.
                expected_first = block.rows[1] + 1 == seg3 + 4 ? seg5 : block.rows[1] + 1;
            }
            copies.fetch_add(1);
        }
    });
    // The limit is looked at only between rounds, so a round that has begun applies all its blocks
    // before time can end the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0; round < 300 && std::chrono::steady_clock::now() < deadline; ++round) {
        // Five blocks of two rows cover all ten positions. They must go in this order, since a
        // block that leaves a gap is refused.
        for (std::uint64_t first : {seg3, seg3 + 2, seg5, seg5 + 2, seg5 + 4}) {
            ASSERT_FALSE(holder.apply_block(test_block_op(first, 2), ids));
        }
        EXPECT_EQ(holder.indexed_rows(ids), 10u);
        // Without the clear, the next round's first block would repeat rows that are already
        // covered.
        holder.clear();
    }
    // The reader made at least one copy before it is told to stop; a
    // starved reader may make its first only after the rounds have used up
    // their time, so it gets a limit of its own.
    test_support::eventually([&] { return copies.load() > 0; });
    done.store(true);
    // The reader uses the holder and both atomics by reference, so it has to end before they go
    // out of scope.
    reader.join();
    EXPECT_GT(copies.load(), 0u);
}

} // namespace
