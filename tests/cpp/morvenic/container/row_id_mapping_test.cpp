/*
 * Follows row ids issued under earlier commits through a whole snapshot: each ends as itself, as a
 * new id after a compaction or remap, or as 0 when its row is gone. Small factories build single
 * operations, snapshot_builder strings them into commits in call order, and mapping() hands the
 * accumulated snapshot to build_row_id_mapping. Commit order is part of each scenario, since a
 * delete placed after a compaction names the new ids. Expected results are mostly listed as
 * from/to pairs and checked by expect_maps.
 */
#include "morvenic/container/row_id_mapping.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "morvenic/container/row_id_index.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace {

using namespace morvenic::impl;

// The wide delete test needs P, 0x1800, 0x1900 and Q to ascend in that order, with S above them
// all, so keep the order if these numbers change.
constexpr std::uint32_t P = 0x1000;
constexpr std::uint32_t Q = 0x2000;
constexpr std::uint32_t R = 0x3000;
constexpr std::uint32_t S = 0x4000;
constexpr std::uint32_t T = 0x5000;
constexpr std::uint32_t X = 0x9000; // never appended by the snapshot

std::uint64_t id(std::uint32_t segment, std::uint32_t offset)
{
    return row_id_index::make_row_id(segment, offset);
}

// One block of one column; a segment gets one per column.
morvlog::operation_ptr add_block(std::uint32_t segment, std::uint64_t rows, std::uint32_t column = 0)
{
    auto op = std::make_unique<add_block_op>();
    // The block id doubles as the segment number, so blocks with the same segment and different
    // columns describe the same rows.
    op->blockId = segment;
    op->columnId = column;
    op->row_count = rows;
    return op;
}

// Collects the ids into one range set, so a single operation can delete scattered rows in several
// segments, such as P:2 together with Q:0.
morvlog::operation_ptr delete_rows(std::vector<std::uint64_t> ids)
{
    row_id_range_set set;
    for (const auto row_id : ids) {
        set.insert(row_id);
    }
    return std::make_unique<delete_rows_op>(std::move(set));
}

// One compacted entry per (segment, live offset ranges).
morvlog::operation_ptr
add_compaction(std::vector<std::pair<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>> entries)
{
    auto op = std::make_unique<add_compaction_op>();
    for (const auto& [segment, ranges] : entries) {
        compacted_block block;
        // An entry names just the new segment and its live offsets, not the segment the rows came
        // from; the mapping has to work that out.
        block.blockId = segment;
        for (const auto& [begin, end] : ranges) {
            // The end is exclusive: {0, 2} and {3, 6} together leave out offset 2 alone.
            block.offsets.insert_range(begin, end);
        }
        op->blocks.push_back(std::move(block));
    }
    return op;
}

// Each entry reads {first old id, row count, first new id}: {P:0, 2, S:10} sends P:0 to S:10 and
// P:1 to S:11. The superseded segments are a separate list and may be empty even when rows are
// remapped.
morvlog::operation_ptr heavy_remap(std::vector<heavy_remap_entry> mapping, std::vector<std::uint32_t> superseded)
{
    auto op = std::make_unique<heavy_remap_op>();
    op->mapping = std::move(mapping);
    op->supersededBlockIds = std::move(superseded);
    return op;
}

// Retires segments without saying where their rows went, so ids in them are expected to map to 0.
morvlog::operation_ptr heavy_marker(std::vector<std::uint32_t> superseded)
{
    auto op = std::make_unique<heavy_marker_op>();
    op->supersededBlockIds = std::move(superseded);
    return op;
}

// Builds a snapshot commit by commit.
class snapshot_builder {
public:
    // Operations passed together land in one commit, which lets a block and the remap pointing
    // into it arrive at once. Returning the builder allows chaining.
    snapshot_builder& commit(std::vector<morvlog::operation_ptr> operations)
    {
        auto c = std::make_shared<morvlog::commit>();
        c->release = "4.7.4";
        c->operations = std::move(operations);
        snapshot_->commits.push_back(std::move(c));
        return *this;
    }
    // An initializer list would copy its elements; the fold instead moves each operation into the
    // vector in argument order, converting a std::unique_ptr to a concrete operation on the way.
    template <typename... Ops>
    snapshot_builder& commit_of(Ops... ops)
    {
        std::vector<morvlog::operation_ptr> list;
        (list.push_back(std::move(ops)), ...);
        return commit(std::move(list));
    }
    // Passes the shared snapshot itself, not a copy, so commits added afterwards go into the same
    // object.
    [[nodiscard]] row_id_mapping mapping() const { return build_row_id_mapping(snapshot_); }

private:
    std::shared_ptr<morvlog::snapshot> snapshot_ = std::make_shared<morvlog::snapshot>();
};

struct expectation {
    std::uint64_t from;
    std::uint64_t to;
};

void expect_maps(const row_id_mapping& map, const std::vector<expectation>& cases)
{
    for (const auto& [from, to] : cases) {
        EXPECT_EQ(map(from), to) << std::hex << "row id 0x" << from;
    }
}

TEST(row_id_mapping, no_commits_is_the_identity)
{
    const auto empty = snapshot_builder().mapping();
    const auto none = build_row_id_mapping(nullptr);
    // The ends of the id space are included on purpose: 0 must come back as 0 and the largest
    // value must survive, for an empty snapshot and a null one alike.
    for (const auto row_id : {std::uint64_t{0}, id(P, 0), id(P, 77), id(0xFFFFFFFFu, 3), ~std::uint64_t{0}}) {
        EXPECT_EQ(empty(row_id), row_id);
        EXPECT_EQ(none(row_id), row_id);
    }
}

TEST(row_id_mapping, appends_leave_every_id_unchanged)
{
    snapshot_builder builder;
    builder.commit_of(add_block(P, 3, 0), add_block(P, 3, 1)).commit_of(add_block(Q, 2, 0), add_block(Q, 2, 1));
    expect_maps(builder.mapping(),
                {{id(P, 0), id(P, 0)}, {id(P, 2), id(P, 2)}, {id(Q, 1), id(Q, 1)}, {id(X, 4), id(X, 4)}, {0, 0}});
}

TEST(row_id_mapping, a_row_deleted_by_a_concurrent_commit_maps_to_zero)
{
    // The segment keeps its run in the new state; the deleted row must not
    // keep its id there all the same.
    snapshot_builder builder;
    // One delete reaches into both segments. P:2 lies inside its run and Q:0 at the start, so the
    // neighbours P:1, P:3 and Q:1 have to keep their ids.
    builder.commit_of(add_block(P, 5), add_block(P, 5, 1))
        .commit_of(add_block(Q, 2))
        .commit_of(delete_rows({id(P, 2), id(Q, 0)}));
    expect_maps(builder.mapping(),
                {{id(P, 2), 0}, {id(Q, 0), 0}, {id(P, 1), id(P, 1)}, {id(P, 3), id(P, 3)}, {id(Q, 1), id(Q, 1)}});
}

TEST(row_id_mapping, light_compaction_renumbers_by_position)
{
    constexpr std::uint32_t n = 6;
    snapshot_builder builder;
    // The compaction never mentions P. R holds positions 0 to 2 and P positions 3 to 8, and the
    // new block of six rows has to take P's place, so P:4 becomes Q:4.
    builder.commit_of(add_block(R, 3)).commit_of(add_block(P, n)).commit_of(add_compaction({{Q, {{0, n}}}}));
    const auto map = builder.mapping();
    for (std::uint32_t k = 0; k < n; ++k) {
        EXPECT_EQ(map(id(P, k)), id(Q, k)) << "offset " << k;
    }
    // The run before the compacted one is untouched.
    EXPECT_EQ(map(id(R, 2)), id(R, 2));
}

TEST(row_id_mapping, light_compaction_after_a_concurrent_delete)
{
    constexpr std::uint32_t n = 6;
    constexpr std::uint32_t j = 2;
    snapshot_builder builder;
    builder.commit_of(add_block(R, 3))
        .commit_of(add_block(P, n))
        .commit_of(delete_rows({id(P, j)}))
        .commit_of(add_compaction({{Q, {{0, j}, {j + 1, n}}}}));
    // Survivors keep their offsets instead of closing the gap: with offset 2 deleted, P:3 becomes
    // Q:3, not Q:2.
    const auto map = builder.mapping();
    EXPECT_EQ(map(id(P, j)), 0u);
    for (std::uint32_t k = 0; k < n; ++k) {
        if (k != j) {
            EXPECT_EQ(map(id(P, k)), id(Q, k)) << "offset " << k;
        }
    }
}

TEST(row_id_mapping, delete_of_a_compacted_row_also_drops_the_id_it_was_renumbered_from)
{
    snapshot_builder builder;
    // The delete names Q:1 only, but a holder of the older P:1 must get 0 as well, so a renumbered
    // id still has to be checked against later deletes.
    builder.commit_of(add_block(P, 4)).commit_of(add_compaction({{Q, {{0, 4}}}})).commit_of(delete_rows({id(Q, 1)}));
    expect_maps(builder.mapping(),
                {{id(P, 1), 0}, {id(Q, 1), 0}, {id(P, 0), id(Q, 0)}, {id(P, 2), id(Q, 2)}, {id(Q, 3), id(Q, 3)}});
}

TEST(row_id_mapping, superseded_segments_map_through_the_remap_or_to_zero)
{
    snapshot_builder builder;
    // The remap covers two of P's four rows. Because P is also superseded, P:2 must not fall back
    // to its own id.
    builder.commit_of(add_block(P, 4))
        .commit_of(add_block(R, 2))
        .commit_of(add_block(S, 20), heavy_remap({{id(P, 0), 2, id(S, 10)}}, {P}))
        .commit_of(heavy_marker({R}));
    expect_maps(builder.mapping(), {
                                       {id(P, 0), id(S, 10)},
                                       {id(P, 1), id(S, 11)},
                                       {id(P, 2), 0}, // superseded, no remap covers it
                                       {id(R, 0), 0}, // superseded by a marker alone
                                       {id(S, 3), id(S, 3)},
                                   });
}

TEST(row_id_mapping, a_remapped_row_deleted_later_maps_to_zero)
{
    snapshot_builder builder;
    // P:1 first moves to S:11, which the last commit deletes, while P:2 moves to S:12 and stays.
    builder.commit_of(add_block(P, 4))
        .commit_of(add_block(S, 20), heavy_remap({{id(P, 0), 4, id(S, 10)}}, {P}))
        .commit_of(delete_rows({id(S, 11)}));
    expect_maps(builder.mapping(), {{id(P, 1), 0}, {id(P, 2), id(S, 12)}, {id(S, 11), 0}});
}

TEST(row_id_mapping, two_heavy_remaps_chain)
{
    snapshot_builder builder;
    // One lookup has to follow both steps: P:2 goes to S:2 and on to T:102. An id taken between
    // the remaps, such as S:1, joins at the second step.
    builder.commit_of(add_block(P, 4))
        .commit_of(add_block(S, 4), heavy_remap({{id(P, 0), 4, id(S, 0)}}, {P}))
        .commit_of(add_block(T, 200), heavy_remap({{id(S, 0), 4, id(T, 100)}}, {S}));
    expect_maps(builder.mapping(), {{id(P, 2), id(T, 102)}, {id(S, 1), id(T, 101)}, {id(T, 5), id(T, 5)}});
}

TEST(row_id_mapping, unknown_segments_pass_unchanged_beside_deletes)
{
    snapshot_builder builder;
    // Deleting X:5 does not turn it into 0, because no commit gave the snapshot a segment X.
    builder.commit_of(add_block(P, 4)).commit_of(delete_rows({id(P, 1), id(X, 5)}));
    expect_maps(builder.mapping(), {{id(X, 5), id(X, 5)}, {id(X, 6), id(X, 6)}, {id(P, 1), 0}});
}

TEST(row_id_mapping, a_delete_range_spanning_segments_takes_only_the_rows_inside)
{
    constexpr std::uint32_t between = 0x1800;
    constexpr std::uint32_t moved = 0x1900; // inside the range, moved by a remap
    row_id_range_set wide;
    wide.insert_range(id(P, 2), id(Q, 2)); // P:2.. up to Q:1, billions of ids wide
    snapshot_builder builder;
    // The segment called moved gets no block and is known only as a remap source. Its rows 0 and 1
    // go to S:0 and S:1, so the delete must follow them there although S lies outside the range,
    // while S:2 stays. The commit without operations must change nothing.
    builder.commit_of(add_block(P, 4))
        .commit_of(add_block(Q, 3))
        .commit_of(add_block(between, 2))
        .commit_of(add_block(S, 5), heavy_remap({{id(moved, 0), 2, id(S, 0)}}, {}))
        .commit(std::vector<morvlog::operation_ptr>{})
        .commit_of(std::make_unique<delete_rows_op>(std::move(wide)));
    expect_maps(builder.mapping(), {{id(P, 1), id(P, 1)},
                                    {id(P, 2), 0},
                                    {id(P, 3), 0},
                                    {id(between, 0), 0},
                                    {id(Q, 0), 0},
                                    {id(Q, 1), 0},
                                    {id(Q, 2), id(Q, 2)},
                                    {id(moved, 1), 0},
                                    {id(S, 1), 0},
                                    {id(S, 2), id(S, 2)}});
}

TEST(row_id_mapping, the_mapping_outlives_the_snapshot_handle)
{
    row_id_mapping map;
    {
        snapshot_builder builder;
        builder.commit_of(add_block(P, 4), heavy_remap({{id(P, 0), 4, id(S, 0)}}, {}));
        // The builder and its snapshot pointer are gone before the first lookup, so the mapping
        // and its copy must hold what they need themselves.
        map = builder.mapping();
    }
    EXPECT_EQ(map(id(P, 3)), id(S, 3));
    const auto copy = map;
    EXPECT_EQ(copy(id(P, 0)), id(S, 0));
}

} // namespace
