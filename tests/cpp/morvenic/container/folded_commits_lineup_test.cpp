// Lining a state's commits up with a later state's in which range files
// stand for some of them, over hand-made commits: what counts as the same
// operations with moved rows, what the range holds past them, and every
// difference that must send the state through a whole rebuild.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/container/folded_commits.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace {

using morvenic::impl::add_block_op;
using morvenic::impl::delete_rows_op;
using morvenic::impl::row_id_set;
using commit_ptr = std::shared_ptr<const morvlog::commit>;

// Commits are stored here unless a case passes another folder, which lets one range file differ
// from a matching one by its folder alone.
const std::string folder = "_morvenic_log/b1/";

// Only describes a datafile: no object is written, so lining up has to work from the operations'
// records and not from stored rows.
morvenic_core::datafile rows_file(const std::string& path, std::int32_t rows, std::uint64_t offset = 0,
                                  std::uint64_t length = 0)
{
    return morvenic_core::datafile(storage::resource_meta{path, 100, {}, ""}, nd::header_info{},
                                   morvenic_core::chunk_datafile_format_v2{nd::type(nd::dtype::int64, icm::shape{})},
                                   rows, offset, length);
}

// A block of `rows` rows of a column in its own object, or at `offset` of a
// packed one.
morvlog::operation_ptr block(std::uint32_t column, std::uint32_t id, std::int32_t rows, const std::string& path = "",
                             std::uint64_t offset = 0)
{
    // Without a path, the name comes from the column and block id, so column 1, block 2 is always
    // "c1/b2" and two separate calls describe the same object. With a path, the block is a 10-long
    // slice of a shared object, which is why the packed offsets below step 0, 10, 20.
    auto file = path.empty() ? rows_file("c" + std::to_string(column) + "/b" + std::to_string(id), rows)
                             : rows_file(path, rows, offset, 10);
    // One datafile per block; the checks at the end compare the front datafile of each moved pair
    // and need it to exist.
    auto op = std::make_unique<add_block_op>(std::vector<morvenic_core::datafile>{file}, column, id);
    op->row_count = static_cast<std::uint64_t>(rows);
    return op;
}

morvlog::operation_ptr deletion(std::uint64_t id)
{
    row_id_set ids;
    ids.insert(id);
    return std::make_unique<delete_rows_op>(std::move(ids));
}

// Calls each maker once, in order, so every commit gets operations of its own. Whether two commits
// share a datafile record is then decided by the maker: one that builds gives a new record, one
// that clones can keep the old.
std::vector<morvlog::operation_ptr> ops_of(std::vector<std::function<morvlog::operation_ptr()>> makers)
{
    std::vector<morvlog::operation_ptr> out;
    for (const auto& make : makers) {
        out.push_back(make());
    }
    return out;
}

// A commit stored as `name` (ten-digit id, kind, eight hex digits) in
// `in`.
commit_ptr commit(const std::string& name, std::vector<std::function<morvlog::operation_ptr()>> makers,
                  const std::string& in = folder)
{
    auto c = std::make_shared<morvlog::commit>();
    c->file = morvlog::commit_file{in + name + ".jsonl", 10, 1};
    // The stem is the bare name, without folder or extension, in the same form as the names in a
    // case's covered set.
    c->stem = name;
    c->release = std::string(morvlog::current_release);
    c->operations = ops_of(std::move(makers));
    return c;
}

using maker = std::function<morvlog::operation_ptr()>;

// Captures by value, so the maker can run after this function has returned. Two makers with equal
// arguments give blocks that are equal in content but have separate datafile records.
maker rows_of(std::uint32_t column, std::uint32_t id, std::int32_t rows)
{
    return [=] { return block(column, id, rows); };
}
// All packed blocks of a column share one object path and differ by offset, so a packed block
// keeps its column, id and rows while its datafile is another than the one from rows_of.
maker packed(std::uint32_t column, std::uint32_t id, std::int32_t rows, std::uint64_t offset)
{
    return [=] { return block(column, id, rows, "c" + std::to_string(column) + "/packed", offset); };
}
maker deleted(std::uint64_t id)
{
    return [=] { return deletion(id); };
}

// One call of fold_commits and its expected result. When added_from is empty, the remaining
// expectations are not looked at.
struct lineup_case {
    const char* name;
    std::vector<commit_ptr> before;
    // The later state's commits, which added_from indexes: it is the first one with nothing
    // matching in `before`. With {first, range_23, new_one} it is 2, the place of new_one; with
    // {first, range_23} it is also 2, the end of the list.
    std::vector<commit_ptr> after;
    // Nothing when they must not line up.
    std::optional<std::size_t> added_from;
    // How many blocks get another datafile record. Two folded commits of two blocks each give 4.
    std::size_t moved = 0;
    // The position of the first operation past the folded ones in the
    // range file `after[tail]`, when there is one.
    std::optional<std::pair<std::size_t, std::size_t>> tail;
    // Names the range files stand for; null: not checked.
    std::optional<morvlog::shared_name_set> covered;
};

TEST(folded_commits_lineup, lines_up_only_what_a_range_file_holds_operation_for_operation)
{
    const auto first = commit("0000000001c00000000", {rows_of(1, 1, 5)});
    // Each of these commits adds one block to column 1 and one to column 2. A range over them must
    // hold their operations in commit order, so indexes 0 and 1 answer to this commit and 2 and 3
    // to the next.
    const auto two = commit("0000000002m00000000", {rows_of(1, 2, 3), rows_of(2, 2, 3)});
    const auto three = commit("0000000003m00000000", {rows_of(1, 3, 4), rows_of(2, 3, 4)});
    const auto four = commit("0000000004m00000000", {rows_of(1, 4, 2), rows_of(2, 4, 2)});
    // Has the same name as `three` but deletes row id 7 in place of the second block, for the
    // cases where a delete must keep its position.
    const auto with_delete = commit("0000000003m00000000", {rows_of(1, 3, 4), deleted(7)});
    const auto new_one = commit("0000000005m00000000", {rows_of(1, 5, 1)});
    // The range files over 2..3 and 2..4, their blocks in packed objects.
    const auto range_23 = commit("0000000003o00000002",
                                 {packed(1, 2, 3, 0), packed(2, 2, 3, 0), packed(1, 3, 4, 10), packed(2, 3, 4, 10)});
    // The first four operations match commits 2 and 3; those at 4 and 5 belong to commit 4. A
    // state that ends at commit 3 therefore has its tail start at operation 4.
    const auto range_24 =
        commit("0000000004o00000002", {packed(1, 2, 3, 0), packed(2, 2, 3, 0), packed(1, 3, 4, 10), packed(2, 3, 4, 10),
                                       packed(1, 4, 2, 20), packed(2, 4, 2, 20)});
    // Same paths, rows and ids as the commits it covers, but built anew. The case still expects 4
    // moves, because a move is judged by the identity of the record, not its content.
    const auto same_records =
        commit("0000000003o00000002", {rows_of(1, 2, 3), rows_of(2, 2, 3), rows_of(1, 3, 4), rows_of(2, 3, 4)});
    // Clones an operation of an existing commit, so the datafile record stays the shared one and
    // nothing counts as moved. The captured pointer keeps the source commit alive.
    const auto copy_of = [](const commit_ptr& c, std::size_t op) -> maker {
        return [c, op] { return c->operations[op]->clone(); };
    };
    const auto shared_records =
        commit("0000000003o00000002", {copy_of(two, 0), copy_of(two, 1), copy_of(three, 0), copy_of(three, 1)});
    // Holds the same four operations as `two` and `with_delete`, but block 3 of column 1 comes
    // before block 2 of column 2, so index 1 already differs.
    const auto reordered =
        commit("0000000003o00000002", {packed(1, 2, 3, 0), packed(1, 3, 4, 10), packed(2, 2, 3, 0), deleted(7)});
    const auto delete_last = commit("0000000003o00000002", {packed(1, 2, 3, 0), packed(2, 2, 3, 0), deleted(7)});
    // Differs from range_23 in one number: block 3 of column 1 has 5 rows, not 4.
    const auto other_rows = commit("0000000003o00000002",
                                   {packed(1, 2, 3, 0), packed(2, 2, 3, 0), packed(1, 3, 5, 10), packed(2, 3, 4, 10)});
    // Index 1 names column 3 where the state has column 2.
    const auto other_column = commit(
        "0000000003o00000002", {packed(1, 2, 3, 0), packed(3, 2, 3, 0), packed(1, 3, 4, 10), packed(2, 3, 4, 10)});
    // Index 2 names block 9 where the state has block 3, with the same column and rows.
    const auto other_block = commit("0000000003o00000002",
                                    {packed(1, 2, 3, 0), packed(2, 2, 3, 0), packed(1, 9, 4, 10), packed(2, 3, 4, 10)});
    // Name and operations equal those of range_23; only the folder differs.
    const auto elsewhere =
        commit("0000000003o00000002",
               {packed(1, 2, 3, 0), packed(2, 2, 3, 0), packed(1, 3, 4, 10), packed(2, 3, 4, 10)}, "_morvenic_log/b2/");
    // Covers 3..3, so commit 2 is neither present in the later list nor covered.
    const auto from_three = commit("0000000003o00000003", {packed(1, 3, 4, 10), packed(2, 3, 4, 10)});
    // The last eight digits of a range name give its first commit; here they are zero and there
    // are no operations, so it covers nothing.
    const auto marker = commit("0000000003o00000000", {});
    // The name claims 2..3 but only commit 2's blocks are inside, so commit 3's operations find no
    // match.
    const auto short_range = commit("0000000003o00000002", {packed(1, 2, 3, 0), packed(2, 2, 3, 0)});

    // The first seven cases line up; from "a folded commit not named as covered" on, every case
    // expects no result.
    const std::vector<lineup_case> cases{
        {"the same commits, then a new one", {first, two}, {first, two, new_one}, 2, 0, std::nullopt, std::nullopt},
        {"a range over the last two, its rows moved",
         {first, two, three},
         {first, range_23},
         2,
         4,
         std::nullopt,
         std::nullopt},
        {"the same, then a new commit",
         {first, two, three},
         {first, range_23, new_one},
         2,
         4,
         std::nullopt,
         std::nullopt},
        {"a range with equal records takes them over",
         {first, two, three},
         {first, same_records},
         2,
         4,
         std::nullopt,
         std::nullopt},
        {"a range sharing the records moves nothing",
         {first, two, three},
         {first, shared_records},
         2,
         0,
         std::nullopt,
         std::nullopt},
        {"a range over a commit the state never saw",
         {first, two, three},
         {first, range_24},
         2,
         4,
         std::pair<std::size_t, std::size_t>{1, 4},
         std::nullopt},
        {"the folded commits named as covered",
         {first, two, three},
         {first, range_23},
         2,
         4,
         std::nullopt,
         morvlog::shared_name_set{"0000000002m00000000", "0000000003m00000000"}},
        {"a folded commit not named as covered",
         {first, two, three},
         {first, range_23},
         std::nullopt,
         0,
         std::nullopt,
         morvlog::shared_name_set{"0000000003m00000000"}},
        {"operations in another order",
         {first, two, with_delete},
         {first, reordered},
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt},
        {"a delete moved past a block",
         {first, two, with_delete},
         {first, delete_last},
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt},
        {"a block of other rows",
         {first, two, three},
         {first, other_rows},
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt},
        {"a block of another column",
         {first, two, three},
         {first, other_column},
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt},
        {"another block", {first, two, three}, {first, other_block}, std::nullopt, 0, std::nullopt, std::nullopt},
        {"a range of another folder",
         {first, two, three},
         {first, elsewhere},
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt},
        {"a range that leaves a missing commit out",
         {first, two, three},
         {first, from_three},
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt},
        {"a commit gone with no range for it",
         {first, two, three},
         {first, three},
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt},
        {"an in-flight marker is no range",
         {first, two, three},
         {first, marker},
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt},
        {"a range holding less than its commits did",
         {first, two, three},
         {first, short_range},
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt},
        {"a range past which the state held more",
         {first, two, three, four},
         {first, range_23},
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt},
        {"the state's commit changed before the range",
         {two, three},
         {first, range_23},
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Points into the case, which outlives the call; null turns the check of covered names
        // off.
        const auto* covered = c.covered ? &*c.covered : nullptr;
        const auto lined = morvenic::impl::fold_commits(c.before, c.after, covered);
        // Must be fatal, since the lines below read the result and the expected index. It ends the
        // whole test, so later cases do not run.
        ASSERT_EQ(lined.has_value(), c.added_from.has_value());
        if (!lined) {
            continue;
        }
        EXPECT_EQ(lined->added_from, *c.added_from);
        ASSERT_EQ(lined->moved.size(), c.moved);
        for (const auto& m : lined->moved) {
            EXPECT_EQ(m.held->blockId, m.moved->blockId);
            EXPECT_EQ(m.held->columnId, m.moved->columnId);
            // Compares the addresses of the records, not their content: an equal but separately
            // built record counts as moved, as in the case with equal records.
            EXPECT_NE(m.held->datafiles.front().operator->(), m.moved->datafiles.front().operator->());
        }
        if (c.tail) {
            // The tail is compared by address, so it has to be the very commit object in `after`,
            // not an equal one.
            ASSERT_EQ(lined->tail, c.after[c.tail->first].get());
            EXPECT_EQ(lined->tail_from, c.tail->second);
        } else {
            EXPECT_EQ(lined->tail, nullptr);
        }
    }
}

} // namespace
