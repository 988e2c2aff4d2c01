// Rebuilding a read-only container from hand-made snapshots: what each
// operation does to the table state, the handling of rows and columns
// removed by a revert, heavy compactions, twice-folded WAL rows, the rule
// that decides whether a loaded snapshot replaces the held one, and the
// block ids a tail of commits adds.

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "heimdall/exceptions.hpp"
#include "morvenic/compaction/tail_block_ids.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"

namespace morvenic_test {
namespace {

using morvenic::impl::add_block_op;
using morvenic::impl::create_column_op;
using morvenic::impl::delete_rows_op;
using morvenic::impl::fold_wal_entry;
using morvenic::impl::fold_wal_op;
using morvenic::impl::heavy_marker_op;
using morvenic::impl::heavy_remap_op;
using morvenic::impl::integrity_issue;
using morvenic::impl::row_id_index;
using morvenic::impl::row_id_set;
using ops = std::vector<morvlog::operation_ptr>;
using index_kind = morvenic_core::morvenic_index_type;

// Default for both commit stems and snapshot versions. Two snapshots built with it carry equal
// version text, and an equal text still causes a rebuild (case equal_texts_rebuild), so a test can
// load again without inventing a newer version.
constexpr std::string_view first_stem = "0000000001c00000000";

// The segment half is the same number as the block id passed to add_rows: after add_rows(1, 7, 4)
// the rows are row_id(7, 0) to row_id(7, 3).
std::uint64_t row_id(std::uint32_t segment, std::uint32_t offset)
{
    return row_id_index::make_row_id(segment, offset);
}

row_id_set ids_of(std::initializer_list<std::uint64_t> ids)
{
    row_id_set set;
    for (const auto id : ids) {
        set.insert(id);
    }
    return set;
}

// Size and row count are independent inputs, so byte totals in the assertions come from the bytes
// argument and not from the rows. A caller that passes no size gets 100 bytes per file.
morvenic_core::datafile rows_file(const std::string& path, std::int32_t rows, std::uint64_t bytes = 100,
                                  nd::header_info info = {})
{
    return morvenic_core::datafile(storage::resource_meta{path, bytes, {}, ""}, std::move(info),
                                   morvenic_core::chunk_datafile_format_v2{nd::type(nd::dtype::int64, icm::shape{})},
                                   rows);
}

// A sequence chunk whose rows hold the given per-row values.
morvenic_core::datafile sequence_file(const std::string& path, const std::vector<std::uint32_t>& per_row)
{
    auto record = std::make_unique<nd::sequence_record>();
    // Every row gets an entry of its own, holding the value and then the row number twice; equal
    // neighbours are not merged. Values {11, 12} become {11, 0, 0} and {12, 1, 1}.
    for (std::uint32_t row = 0; row < per_row.size(); ++row) {
        record->sequences.push_back({per_row[row], row, row});
    }
    // The size has to be spelled out here because the header argument follows it in rows_file; 100
    // matches the default.
    return rows_file(path, static_cast<std::int32_t>(per_row.size()), 100,
                     nd::header_info(icm::shape{}, 0, false, false, std::move(record)));
}

morvlog::operation_ptr create_column(std::uint32_t id, const std::string& name,
                                     morvenic_core::type column_type = int_column())
{
    return std::make_unique<create_column_op>(std::move(column_type), id, name);
}

morvlog::operation_ptr add_block(std::uint32_t column, std::uint32_t block, std::vector<morvenic_core::datafile> files)
{
    return std::make_unique<add_block_op>(std::move(files), column, block);
}

// The path is derived from the two ids, for example "c1/b7" for column 1 and block 7. One test
// compares against that text, so changing the pattern breaks it. Repeating a column and block also
// repeats the path.
morvlog::operation_ptr add_rows(std::uint32_t column, std::uint32_t block, std::int32_t rows)
{
    return add_block(column, block, {rows_file("c" + std::to_string(column) + "/b" + std::to_string(block), rows)});
}

morvlog::operation_ptr delete_rows(row_id_set ids)
{
    return std::make_unique<delete_rows_op>(std::move(ids));
}

morvlog::operation_ptr create_index(std::uint32_t column, morvenic_core::index_type index)
{
    auto op = std::make_unique<morvenic::impl::create_index_op>();
    op->columnId = column;
    op->indexType = index;
    return op;
}

// Works for any operation type that has an id and a data map. Each instantiation has the same
// signature, which lets the metadata test choose between two operation types through one function
// pointer.
template <typename Op>
morvlog::operation_ptr set_metadata(std::uint32_t column, std::map<std::string, nd::array> data)
{
    auto op = std::make_unique<Op>();
    op->id = column;
    op->data = std::move(data);
    return op;
}

// Builds a fold whose watermark for the writer equals the sequence of its single entry. A later
// fold of the same writer is judged against that number: after sequence 5, entries 4 and 5 count
// as already folded and 6 does not.
morvlog::operation_ptr fold(const fold_wal_entry& entry)
{
    auto op = std::make_unique<fold_wal_op>();
    op->watermarks[entry.writer_id] = entry.sequence;
    op->entries.push_back(entry);
    return op;
}

// Commits made with the default all share one stem. They are replayed in the order of the vector
// given to snapshot_of, so position and not stem decides what is applied first.
std::shared_ptr<const morvlog::commit> commit_of(ops operations, std::string stem = std::string(first_stem))
{
    auto c = std::make_shared<morvlog::commit>();
    c->stem = std::move(stem);
    c->release = std::string(morvlog::current_release);
    c->operations = std::move(operations);
    return c;
}

// Builds an operation list from move-only operations.
template <typename... Op>
ops list(Op&&... op)
{
    // A braced vector initializer would have to copy its elements, which move-only pointers
    // forbid, hence the push_back for each argument. The comma fold runs left to right, so the
    // argument order is the replay order. Pointers to concrete operation types convert to
    // operation_ptr on the way in.
    ops out;
    (out.push_back(std::forward<Op>(op)), ...);
    return out;
}

// Gives each test a fresh view on the fixture's branch that has not accepted a snapshot yet, plus
// builders for the snapshots it is fed.
class container_replay : public container_test {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, because the view is constructed from branch_ and log_,
        // which belong to the base fixture.
        container_test::SetUp();
        view_ = std::make_shared<morvenic::data_container_view>(branch_, std::nullopt, log_);
    }

    // Wraps commits into a snapshot the view can accept. The version is what the replacement rule
    // compares, so a test that loads several snapshots must pick versions that let the later ones
    // in.
    std::shared_ptr<morvlog::snapshot> snapshot_of(std::vector<std::shared_ptr<const morvlog::commit>> commits,
                                                   bool with_revert = false,
                                                   std::string version = std::string(first_stem))
    {
        auto s = std::make_shared<morvlog::snapshot>();
        s->owner = branch_;
        s->version = std::move(version);
        s->commits = std::move(commits);
        // One reverted stem is enough to make the replay tolerate references to removed rows and
        // columns. It matches none of the commits passed in. Without the flag this function leaves
        // raw unset, so code that fills raw->commits must ask for a revert.
        if (with_revert) {
            s->raw = std::make_shared<morvlog::raw_snapshot>();
            s->raw->reverted.insert("0000000002c00000000");
        }
        return s;
    }

    const morvenic::column_view& column(std::uint32_t id) const { return *view_->column_by_id(id); }
    // A copy of the column's datafile index, taken under the container's lock.
    morvenic::impl::column_datafiles datafiles_of(std::uint32_t id) const
    {
        const auto found = view_->column_by_id(id);
        // The lambda's deduced return type is a value, so the index is copied while the lock is
        // still held and the assertions can read it afterwards. The column is looked up before
        // entering with_state; code running inside it uses column_by_id_locked.
        return view_->with_state([&] { return found->datafile_index(); });
    }

    std::shared_ptr<morvenic::data_container_view> view_;
};

// Flattens a finding to "level|code|message|details", with the level as a number: a warning starts
// with 0. Empty details leave a trailing bar, which the expected strings must include.
std::string issue_text(const integrity_issue& issue)
{
    return std::to_string(issue.level) + "|" + issue.code + "|" + issue.message + "|" + issue.details;
}

// Keeps the order of the report, so comparing the result with a vector checks the sequence of
// findings as well as their text.
std::vector<std::string> report_of(const morvenic::impl::data_container_base& container)
{
    std::vector<std::string> out;
    for (const auto& issue : container.integrity_report()) {
        out.push_back(issue_text(issue));
    }
    return out;
}

// Ends at the bar so that a test can append the details, such as "3 row id(s)". The column variant
// below is a complete entry with empty details.
const std::string reverted_rows_prefix = "0|reverted_reference|Dropped an op referencing rows removed by a revert|";
const std::string reverted_column_issue =
    "0|reverted_reference|Dropped an op referencing a column removed by a revert|";

// ---------------------------------------------------------------- add block

TEST_F(container_replay, add_blocks_of_three_columns_for_one_segment_add_its_rows_once)
{
    // The first add block for segment 7 brings in its four rows. The blocks of columns 2 and 3
    // find the segment registered and only attach their files, so the count is 4 and not 12, held
    // in a single run.
    view_->accept_and_rebuild(
        snapshot_of({commit_of(list(create_column(1, "a"), create_column(2, "b"), create_column(3, "c"),
                                    add_rows(1, 7, 4), add_rows(2, 7, 4), add_rows(3, 7, 4)))}));

    EXPECT_EQ(view_->row_count(), 4u);
    EXPECT_TRUE(row_ids_of(*view_).segment_registry().contains(7));
    EXPECT_EQ(row_ids_of(*view_).runs().size(), 1u);
    for (const std::uint32_t id : {1u, 2u, 3u}) {
        const auto stored = datafiles_of(id);
        ASSERT_TRUE(stored.blocks.contains(7)) << "column " << id;
        EXPECT_EQ(stored.blocks.at(7).datafiles.size(), 1u);
        EXPECT_EQ(stored.blocks.at(7).row_count, 4u);
    }
    EXPECT_EQ(row_ids_of(*view_).row_id_at(3), row_id(7, 3));
}

// Column 1 registers segment 7; everything in the second commit meets a segment that already
// exists. Column 2 arrives as two files in one operation, while column 1 sends a second file for
// an offset that is taken.
TEST_F(container_replay, add_block_of_a_registered_segment_only_registers_the_datafiles)
{
    view_->accept_and_rebuild(snapshot_of({
        commit_of(list(create_column(1, "a"), create_column(2, "b"), add_rows(1, 7, 4))),
        commit_of(list(add_block(2, 7, {rows_file("b/first", 2, 30), rows_file("b/second", 2, 50)}),
                       // A second block for a segment offset already held keeps the first file there.
                       add_block(1, 7, {rows_file("a/again", 4, 70)}))),
    }));

    EXPECT_EQ(view_->row_count(), 4u);
    const auto second = datafiles_of(2);
    ASSERT_TRUE(second.blocks.contains(7));
    const auto& offsets = second.blocks.at(7).datafiles;
    // Files are keyed by the offset of their first row within the block: the first file covers
    // rows 0 and 1, so the second one starts at 2. The bytes add up to 30 + 50 = 80.
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_EQ(offsets.at(0)->path, "b/first");
    EXPECT_EQ(offsets.at(2)->path, "b/second");
    EXPECT_EQ(second.blocks.at(7).row_count, 4u);
    EXPECT_EQ(second.total_bytes, 80u);
    EXPECT_FLOAT_EQ(second.total_weight, 2.0f);

    const auto first = datafiles_of(1);
    ASSERT_EQ(first.blocks.at(7).datafiles.size(), 1u);
    EXPECT_EQ(first.blocks.at(7).datafiles.at(0)->path, "c1/b7");
    // The totals include the second block even though its file was not kept in the offset map: 100
    // + 70 bytes and 4 + 4 rows. The view's own row count stays at 4, so it must not be derived
    // from this per-block figure.
    EXPECT_EQ(first.total_bytes, 170u);
    EXPECT_EQ(first.blocks.at(7).row_count, 8u);
}

// ---------------------------------------------------------------- sequence values

struct sequence_delete_case {
    // The label becomes the last part of the generated test name, so it has to be unique within
    // the suite and made of letters, digits and underscores. The same holds for the other case
    // structs below.
    std::string label;
    std::vector<std::uint32_t> deleted_offsets;
    std::vector<std::uint64_t> remaining;
};

// Lets GoogleTest print the label of a failing case where it would otherwise dump the struct's
// bytes.
std::ostream& operator<<(std::ostream& os, const sequence_delete_case& c)
{
    return os << c.label;
}

class container_replay_sequence : public container_replay,
                                  public ::testing::WithParamInterface<sequence_delete_case> {};

TEST_P(container_replay_sequence, deleting_rows_removes_each_rows_value_once)
{
    const auto& c = GetParam();
    row_id_set deleted;
    for (const auto offset : c.deleted_offsets) {
        deleted.insert(row_id(4, offset));
    }
    view_->accept_and_rebuild(snapshot_of({
        commit_of(list(create_column(1, "seq", morvenic_core::type::make_sequence(int_column())),
                       add_block(1, 4, {sequence_file("s/b4", {11, 12, 13, 14, 15})}))),
        commit_of(list(delete_rows(std::move(deleted)))),
    }));

    // The values are read under the lock through the _locked lookup and copied out before it is
    // released.
    const auto values = view_->with_state([&] { return view_->column_by_id_locked(1)->sequence_values(); });
    // The optional must hold a value even when all rows are deleted: a sequence column with
    // nothing left yields an empty list, not an absent one.
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, c.remaining);
    EXPECT_EQ(view_->row_count(), c.remaining.size());
}

// Cases with two deletions catch position shifts. Removing index 2 and then index 3 from 11, 12,
// 13, 14, 15 without adjusting for the first removal would take out 13 and 15 and leave 14; the
// expected result is 11, 12, 15.
INSTANTIATE_TEST_SUITE_P(container_replay, container_replay_sequence,
                         ::testing::Values(sequence_delete_case{"middle_pair", {2, 3}, {11, 12, 15}},
                                           sequence_delete_case{"first_row", {0}, {12, 13, 14, 15}},
                                           sequence_delete_case{"last_pair", {3, 4}, {11, 12, 13}},
                                           sequence_delete_case{"apart", {1, 3}, {11, 13, 15}},
                                           sequence_delete_case{"every_row", {0, 1, 2, 3, 4}, {}}),
                         [](const ::testing::TestParamInfo<sequence_delete_case>& info) { return info.param.label; });

// ---------------------------------------------------------------- revert tolerance

struct reverted_rows_case {
    // Unset warning_details means that the rebuild must report nothing at all. Otherwise exactly
    // one finding with these details is expected.
    std::string label;
    std::vector<std::uint64_t> deleted;
    std::uint64_t rows_left;
    std::optional<std::string> warning_details;
};

std::ostream& operator<<(std::ostream& os, const reverted_rows_case& c)
{
    return os << c.label;
}

class container_replay_reverted_rows : public container_replay,
                                       public ::testing::WithParamInterface<reverted_rows_case> {};

TEST_P(container_replay_reverted_rows, rows_of_reverted_segments_are_dropped_with_one_warning)
{
    const auto& c = GetParam();
    row_id_set deleted;
    for (const auto id : c.deleted) {
        deleted.insert(id);
    }
    // Only segment 5 is ever added, with three rows. Ids in segments 9 and 12 therefore stand for
    // rows whose adding commit was reverted.
    view_->accept_and_rebuild(snapshot_of(
        {
            commit_of(list(create_column(1, "a"), add_rows(1, 5, 3))),
            commit_of(list(delete_rows(std::move(deleted)))),
        },
        /*with_revert=*/true));

    EXPECT_EQ(view_->row_count(), c.rows_left);
    if (c.warning_details) {
        EXPECT_EQ(report_of(*view_), std::vector<std::string>{reverted_rows_prefix + *c.warning_details});
    } else {
        EXPECT_TRUE(view_->integrity_report().empty());
    }

    // The tolerance ends with the rebuild: the same deletion applied now
    // leaves no further warning.
    const auto before = view_->integrity_report().size();
    // Applied directly, outside a rebuild, so the caller has to hold the lock, which with_state
    // provides. The sizes are compared because some cases already hold one warning from the
    // rebuild.
    delete_rows_op again(ids_of({row_id(9, 0)}));
    view_->with_state([&] { view_->apply_locked(again); });
    EXPECT_EQ(view_->integrity_report().size(), before);
}

// Unknown ids are counted into a single warning per operation, and the known ones in the same
// operation are still deleted. In the mixed case 5:0 goes, leaving 2 of 3 rows, and 9:1 is
// reported as "1 row id(s)".
INSTANTIATE_TEST_SUITE_P(
    container_replay, container_replay_reverted_rows,
    ::testing::Values(
        reverted_rows_case{"all_in_reverted_segments", {row_id(9, 0), row_id(9, 1), row_id(12, 4)}, 3, "3 row id(s)"},
        reverted_rows_case{"some_in_reverted_segments", {row_id(5, 0), row_id(9, 1)}, 2, "1 row id(s)"},
        reverted_rows_case{"none_in_reverted_segments", {row_id(5, 0), row_id(5, 2)}, 1, std::nullopt}),
    [](const ::testing::TestParamInfo<reverted_rows_case>& info) { return info.param.label; });

TEST_F(container_replay, each_rebuild_replaces_the_findings_of_the_one_before)
{
    // Nanoseconds since the epoch, the unit in which last_modified is set below; 60'000'000'000 of
    // them make the minute by which the files are aged.
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Commit files 1 and 3 stored a minute ago, so the hole at 2 is a loss;
    // the revert drops the deletion of a reverted segment's row.
    const auto with_files = [&](std::vector<std::uint32_t> ids) {
        std::vector<std::shared_ptr<const morvlog::commit>> commits;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto file = morvlog::commit_file::make(branch_->id(), ids[i], 0, 'c');
            file.size = 40;
            file.last_modified = now - 60'000'000'000LL;
            auto c = std::make_shared<morvlog::commit>();
            c->stem = std::string(file.stem());
            c->file = file;
            c->release = std::string(morvlog::current_release);
            // The first commit creates the data and the last one deletes a row of segment 9, which
            // no commit adds. Commits in between stay empty, so adding id 2 closes the hole
            // without changing rows. At least two ids are needed, since a single commit takes the
            // first branch and deletes nothing.
            if (i == 0) {
                c->operations = list(create_column(1, "a"), add_rows(1, 5, 3));
            } else if (i + 1 == ids.size()) {
                c->operations = list(delete_rows(ids_of({row_id(9, 0)})));
            }
            commits.push_back(c);
        }
        // The revert flag is required here for a second reason: it allocates the raw snapshot that
        // the loop below fills. The version is the stem of the last commit, so loading {1, 3}
        // again, or {1, 2, 3} after it, keeps the same version and still rebuilds.
        auto s = snapshot_of(commits, /*with_revert=*/true, commits.back()->stem);
        for (const auto& c : commits) {
            // The raw list takes pointers to mutable commits. Casting const away is well defined
            // because the objects were created non-const by make_shared above.
            s->raw->commits.push_back(std::const_pointer_cast<morvlog::commit>(c));
        }
        return s;
    };
    // Level 1 ranks the lost commit apart from the warnings, which print as 0.
    const std::string lost = "1|missing_commit|Commit 2 of branch main is missing|commit_id: 2";
    const std::string dropped = reverted_rows_prefix + "1 row id(s)";
    // A finding made outside the rebuild stays.
    view_->add_integrity_issue({integrity_issue::warning, "other", "Found by hand", ""});
    const std::string other = "0|other|Found by hand|";

    // Loading the same state four times shows that findings are replaced and not appended: a
    // report that accumulated would grow by two entries with each round. The finding added by hand
    // keeps its place in front.
    for (int refresh = 0; refresh < 4; ++refresh) {
        SCOPED_TRACE(refresh);
        view_->accept_and_rebuild(with_files({1, 3}));
        EXPECT_EQ(report_of(*view_), (std::vector<std::string>{other, lost, dropped}));
    }
    // The commit of id 2 lands: its entry goes.
    view_->accept_and_rebuild(with_files({1, 2, 3}));
    // Only the entry for the missing commit disappears. The deletion in commit 3 still names a row
    // that was never added, so its warning is produced again.
    EXPECT_EQ(report_of(*view_), (std::vector<std::string>{other, dropped}));
}

// Holds a factory and not an operation, because operations are move-only while test parameters are
// copied. Being a plain function pointer, it accepts only lambdas without captures.
struct missing_column_case {
    std::string label;
    morvlog::operation_ptr (*make)();
};

std::ostream& operator<<(std::ostream& os, const missing_column_case& c)
{
    return os << c.label;
}

class container_replay_missing_column : public container_replay,
                                        public ::testing::WithParamInterface<missing_column_case> {
protected:
    // The operation naming column 2 sits before a valid add of two rows. The row count then tells
    // a skipped operation (3 + 2 = 5) from a replay that stopped at it (3).
    std::shared_ptr<morvlog::snapshot> naming_column_2(bool with_revert)
    {
        return snapshot_of(
            {
                commit_of(list(create_column(1, "a"), add_rows(1, 5, 3))),
                commit_of(list(GetParam().make(), add_rows(1, 6, 2))),
            },
            with_revert);
    }
};

TEST_P(container_replay_missing_column, is_dropped_with_a_warning_under_a_revert)
{
    view_->accept_and_rebuild(naming_column_2(true));

    EXPECT_EQ(report_of(*view_), std::vector<std::string>{reverted_column_issue});
    EXPECT_EQ(view_->row_count(), 5u) << "the operations after the dropped one still apply";
    EXPECT_EQ(columns_of(*view_).size(), 1u);
}

// The same commits without a revert: a missing column is then an error that leaves
// accept_and_rebuild as an exception, not a warning.
TEST_P(container_replay_missing_column, fails_the_rebuild_without_a_revert)
{
    const auto loaded = naming_column_2(false);
    EXPECT_EQ(thrown_text<heimdall::column_does_not_exist>([&] { view_->accept_and_rebuild(loaded); }),
              "Column '2' does not exist");
    EXPECT_TRUE(view_->integrity_report().empty());
    // The new snapshot is already held when the exception arrives, and the operations replayed so
    // far are not rolled back. A caller that catches it must expect a partly built state.
    EXPECT_EQ(view_->snapshot(), loaded);
    EXPECT_EQ(view_->row_count(), 3u) << "the state stops before the failing operation";
}

// Each case is otherwise well formed, so the missing column is the only reason to drop it. The
// data update, for example, targets row 5:0, which exists.
INSTANTIATE_TEST_SUITE_P(
    container_replay, container_replay_missing_column,
    ::testing::Values(
        missing_column_case{"add_block", [] { return add_rows(2, 8, 4); }},
        missing_column_case{
            "create_index",
            [] {
                return create_index(2, {index_kind::inverted_index, morvenic_core::index_category::numeric_index});
            }},
        missing_column_case{"rename_column",
                            [] {
                                auto op = std::make_unique<morvenic::impl::rename_column_op>();
                                op->id = 2;
                                op->name = "renamed";
                                return morvlog::operation_ptr(std::move(op));
                            }},
        missing_column_case{"set_column_metadata",
                            [] {
                                return set_metadata<morvenic::impl::set_column_metadata_op>(2, {{"k", ints({1})}});
                            }},
        missing_column_case{"update_data",
                            [] {
                                return morvlog::operation_ptr(std::make_unique<morvenic::impl::update_data_op>(
                                    ids_of({row_id(5, 0)}), rows_file("u/1", 1), 2));
                            }}),
    [](const ::testing::TestParamInfo<missing_column_case>& info) { return info.param.label; });

// ---------------------------------------------------------------- heavy compaction

struct heavy_delete_case {
    // The deleted ids may use numbering from before or after the compaction; the ids in gone are
    // those missing from the final state, which holds five rows.
    std::string label;
    std::vector<std::uint64_t> deleted;
    std::vector<std::uint64_t> gone;
};

std::ostream& operator<<(std::ostream& os, const heavy_delete_case& c)
{
    return os << c.label;
}

class container_replay_heavy : public container_replay {
protected:
    // Block 10 (4 rows, row 2 deleted before the compaction) is compacted
    // into block 20: 10:0-1 -> 20:0-1, 10:3 -> 20:2. Block 11 stays.
    std::shared_ptr<morvlog::snapshot> compacted(ops later)
    {
        auto remap = std::make_unique<heavy_remap_op>();
        // Each entry is a first old id, a run length and a first new id, so 10:1 maps to 20:1 and
        // 10:3 to 20:2. Row 10:2 has no entry because it was deleted before the compaction; an id
        // like that must be ignored and not treated as an error.
        remap->mapping = {{row_id(10, 0), 2, row_id(20, 0)}, {row_id(10, 3), 1, row_id(20, 2)}};
        remap->supersededBlockIds = {10};
        auto marker = std::make_unique<heavy_marker_op>();
        marker->supersededBlockIds = {10};
        // The add of block 10 and the delete of 10:2 stay in the history ahead of the compaction,
        // as they would in a real log. The replay has to leave block 10 out in spite of them.
        // Operations passed as later go into a commit of their own, after the remap is known.
        return snapshot_of({
            commit_of(list(create_column(1, "a"), add_rows(1, 10, 4), add_rows(1, 11, 2))),
            commit_of(list(delete_rows(ids_of({row_id(10, 2)})))),
            commit_of(list(std::move(marker), std::move(remap), add_rows(1, 20, 3))),
            commit_of(std::move(later)),
        });
    }
};

TEST_F(container_replay_heavy, add_blocks_of_superseded_blocks_are_skipped)
{
    view_->accept_and_rebuild(compacted({}));

    // Two rows of block 11 and three of block 20. Block 11 comes first because its add precedes
    // the one for block 20, so positions 0 and 1 are its rows and position 2 is 20:0.
    EXPECT_EQ(view_->row_count(), 5u);
    EXPECT_FALSE(row_ids_of(*view_).segment_registry().contains(10));
    const auto stored = datafiles_of(1);
    EXPECT_FALSE(stored.blocks.contains(10));
    EXPECT_TRUE(stored.blocks.contains(20));
    EXPECT_EQ(row_ids_of(*view_).row_id_at(0), row_id(11, 0));
    EXPECT_EQ(row_ids_of(*view_).row_id_at(2), row_id(20, 0));
}

class container_replay_heavy_deletes : public container_replay_heavy,
                                       public ::testing::WithParamInterface<heavy_delete_case> {};

TEST_P(container_replay_heavy_deletes, later_deletes_follow_the_remap)
{
    const auto& c = GetParam();
    row_id_set deleted;
    for (const auto id : c.deleted) {
        deleted.insert(id);
    }
    // The deletion is the last commit, so it is written as by a writer that may still use old row
    // ids although the remap has been applied.
    view_->accept_and_rebuild(compacted(list(delete_rows(std::move(deleted)))));

    EXPECT_EQ(view_->row_count(), 5u - c.gone.size());
    const std::set<std::uint64_t> gone(c.gone.begin(), c.gone.end());
    // Checking all five surviving ids, and not just the count, catches a delete that removes the
    // right number of rows but the wrong ones.
    for (const auto live : {row_id(11, 0), row_id(11, 1), row_id(20, 0), row_id(20, 1), row_id(20, 2)}) {
        EXPECT_EQ(row_ids_of(*view_).contains(live), !gone.contains(live)) << std::hex << live;
    }
}

// An old id is translated first: 10:1 removes 20:1. Ids 10:2 and 10:3 together remove just 20:2,
// as the former has no counterpart. Ids of block 11, which was not compacted, and of the new block
// 20 are used as they are.
INSTANTIATE_TEST_SUITE_P(container_replay, container_replay_heavy_deletes,
                         ::testing::Values(heavy_delete_case{"unknown_id_of_superseded_block", {row_id(10, 2)}, {}},
                                           heavy_delete_case{"remapped_id", {row_id(10, 1)}, {row_id(20, 1)}},
                                           heavy_delete_case{
                                               "remapped_and_unknown", {row_id(10, 2), row_id(10, 3)}, {row_id(20, 2)}},
                                           heavy_delete_case{"id_of_a_kept_block", {row_id(11, 0)}, {row_id(11, 0)}},
                                           heavy_delete_case{"new_id_directly", {row_id(20, 0)}, {row_id(20, 0)}}),
                         [](const ::testing::TestParamInfo<heavy_delete_case>& info) { return info.param.label; });

// ---------------------------------------------------------------- folded WAL rows

struct fold_case {
    // Both entries are written as writer, sequence, segment, first offset and row count. The rows
    // in gone come from the second entry, since the first fold removes nothing in these cases.
    std::string label;
    fold_wal_entry first;
    fold_wal_entry second;
    std::vector<std::uint64_t> gone;
};

std::ostream& operator<<(std::ostream& os, const fold_case& c)
{
    return os << c.label;
}

class container_replay_fold : public container_replay, public ::testing::WithParamInterface<fold_case> {};

TEST_P(container_replay_fold, rows_folded_a_second_time_are_removed_when_their_segment_is_known)
{
    const auto& c = GetParam();
    // The first fold is in the same commit as the rows it describes, and these must survive it. An
    // entry therefore has to be compared with the watermark held before its own operation raises
    // it; otherwise even a first fold would count as a repeat.
    view_->accept_and_rebuild(snapshot_of({
        commit_of(list(create_column(1, "a"), add_rows(1, 3, 6), fold(c.first))),
        commit_of(list(fold(c.second))),
    }));

    EXPECT_EQ(view_->row_count(), 6u - c.gone.size());
    const std::set<std::uint64_t> gone(c.gone.begin(), c.gone.end());
    for (std::uint32_t offset = 0; offset < 6; ++offset) {
        EXPECT_EQ(row_ids_of(*view_).contains(row_id(3, offset)), !gone.contains(row_id(3, offset))) << offset;
    }
}

// A repeat needs the same writer and a sequence not above the held 5. Entry {7, 4, 3, 4, 1}
// qualifies and removes one row, 3:4. Sequence 6, or writer 8 with no watermark yet, leaves the
// rows alone, and a repeat for segment 99 has nothing to remove. The two entries name different
// offsets, so the result shows which one was acted on.
INSTANTIATE_TEST_SUITE_P(
    container_replay, container_replay_fold,
    ::testing::Values(fold_case{"same_entry_twice", {7, 5, 3, 0, 2}, {7, 5, 3, 2, 2}, {row_id(3, 2), row_id(3, 3)}},
                      fold_case{"older_sequence_again", {7, 5, 3, 0, 2}, {7, 4, 3, 4, 1}, {row_id(3, 4)}},
                      fold_case{"segment_unknown", {7, 5, 3, 0, 2}, {7, 5, 99, 2, 2}, {}},
                      fold_case{"newer_sequence", {7, 5, 3, 0, 2}, {7, 6, 3, 2, 2}, {}},
                      fold_case{"other_writer", {7, 5, 3, 0, 2}, {8, 5, 3, 2, 2}, {}}),
    [](const ::testing::TestParamInfo<fold_case>& info) { return info.param.label; });

// ---------------------------------------------------------------- schema operations

TEST_F(container_replay, dropping_an_unknown_column_changes_nothing)
{
    // Unlike the operations in the missing column cases, a drop of an absent column neither throws
    // nor adds a finding, even though this snapshot carries no revert.
    auto drop = std::make_unique<morvenic::impl::drop_column_op>();
    drop->id = 9;
    view_->accept_and_rebuild(
        snapshot_of({commit_of(list(create_column(1, "a"), add_rows(1, 5, 3))), commit_of(list(std::move(drop)))}));

    EXPECT_EQ(view_->column_count(), 1);
    EXPECT_EQ(columns_of(*view_).size(), 1u);
    EXPECT_EQ(view_->column_id_by_name("a"), 1u);
    EXPECT_EQ(view_->row_count(), 3u);
    EXPECT_TRUE(view_->integrity_report().empty());
}

class container_replay_metadata : public container_replay, public ::testing::WithParamInterface<bool> {};

TEST_P(container_replay_metadata, set_column_metadata_overwrites_named_keys_and_keeps_the_others)
{
    const bool second_form = GetParam();
    // Both instantiations have the same function type, so the conditional can choose between them
    // and the body below serves both operation forms.
    const auto make = second_form ? &set_metadata<morvenic::impl::set_column_metadata_op_v2>
                                  : &set_metadata<morvenic::impl::set_column_metadata_op>;
    view_->accept_and_rebuild(snapshot_of({
        commit_of(list(create_column(1, "a"), make(1, {{"a", ints({1})}, {"b", text("kept")}}))),
        commit_of(list(make(1, {{"a", ints({2, 3})}}))),
    }));

    const auto metadata = view_->with_state([&] { return view_->column_by_id_locked(1)->metadata_values(); });
    ASSERT_EQ(metadata.size(), 2u);
    // The new value replaces the old one outright: [2,3], not [1] extended to [1,2,3]. Key "b" is
    // absent from the second operation and keeps its text.
    EXPECT_EQ(nd::to_json(metadata.at("a")).dump(), "[2,3]");
    EXPECT_EQ(nd::to_json(metadata.at("b")).dump(), "\"kept\"");
}

INSTANTIATE_TEST_SUITE_P(container_replay, container_replay_metadata, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("second_form") : std::string("first_form");
                         });

TEST_F(container_replay, create_index_keeps_a_holder_the_column_already_has)
{
    // The two requests differ in kind so that the surviving holder's class shows which of them was
    // honoured.
    const morvenic_core::index_type numeric{index_kind::inverted_index, morvenic_core::index_category::numeric_index};
    const morvenic_core::index_type unique{index_kind::unique, morvenic_core::index_category::unique_index};
    const auto loaded = snapshot_of({
        commit_of(list(create_column(1, "a"), create_index(1, numeric))),
        commit_of(list(create_index(1, unique))),
    });
    view_->accept_and_rebuild(loaded);

    const auto holder = view_->column_by_id(1)->holder();
    ASSERT_NE(holder, nullptr);
    // The pointer form of dynamic_cast gives null when the object has another type, so a non-null
    // result proves that the holder of the first request is still in place.
    EXPECT_NE(dynamic_cast<const morvenic::impl::inverted_index_holder*>(holder.get()), nullptr)
        << "the later unique index request replaced the holder";

    // A rebuild of the same state keeps the very same holder.
    view_->accept_and_rebuild(loaded);
    // Compares pointers, not contents: a rebuild that made an equal but new holder would fail
    // here. The reload does rebuild, since its version text is unchanged.
    EXPECT_EQ(view_->column_by_id(1)->holder(), holder);
}

// ---------------------------------------------------------------- snapshot replacement

struct replacement_case {
    // An unset current means that no snapshot was accepted before, which differs from an empty
    // text, where one with an empty version is held.
    std::string label;
    std::optional<std::string> current;
    std::string next;
    bool replaced;
};

std::ostream& operator<<(std::ostream& os, const replacement_case& c)
{
    return os << c.label;
}

class container_replay_replacement : public container_replay, public ::testing::WithParamInterface<replacement_case> {};

TEST_P(container_replay_replacement, decides_by_the_commit_stems)
{
    const auto& c = GetParam();
    // Stays null when there is no current snapshot; the case for that expects a replacement, so
    // null is never the expected result.
    std::shared_ptr<morvlog::snapshot> held;
    if (c.current) {
        // Accepted whatever its version looks like, because nothing is held yet. The assertion on
        // the row count confirms this before the rule itself is put to the test.
        held = snapshot_of({commit_of(list(create_column(1, "a"), add_rows(1, 5, 1)))}, false, *c.current);
        view_->accept_and_rebuild(held);
        ASSERT_EQ(view_->row_count(), 1u);
    }
    // Has two rows more than the held snapshot, so the count (3 or 1) shows whether the state was
    // rebuilt, separately from which snapshot pointer is kept.
    const auto next =
        snapshot_of({commit_of(list(create_column(1, "a"), add_rows(1, 5, 1), add_rows(1, 6, 2)))}, false, c.next);
    view_->accept_and_rebuild(next);

    EXPECT_EQ(view_->snapshot(), c.replaced ? next : held);
    EXPECT_EQ(view_->row_count(), c.replaced ? 3u : 1u);
}

// A new text that is not an accepted stem, such as one with nine leading digits in place of ten,
// never replaces a held snapshot. If only the held text is unusable, the new one wins. Otherwise
// the leading commit ids decide: 4 loses to 5 even with digest ffffffff, and an equal id replaces.
// Digests are not ordered, since 385dce82 replaces dfceed15.
INSTANTIATE_TEST_SUITE_P(
    container_replay, container_replay_replacement,
    ::testing::Values(
        replacement_case{"no_current_snapshot", std::nullopt, "0000000000v00000000", true},
        replacement_case{"new_is_the_empty_branch_text", "0000000001c00000000", "0000000000v00000000", false},
        replacement_case{"new_is_empty", "0000000001c00000000", "", false},
        replacement_case{"new_has_kind_r", "0000000001c00000000", "0000000002r00000000", false},
        replacement_case{"new_is_too_short", "0000000001c00000000", "000000002c00000000", false},
        replacement_case{"current_is_not_a_stem", "0000000000v00000000", "0000000001c00000000", true},
        replacement_case{"current_is_empty", "", "0000000001m00000000", true},
        replacement_case{"new_is_later", "0000000001c00000000", "0000000002w00000000", true},
        replacement_case{"new_is_older", "0000000002c00000000", "0000000001u00000000", false},
        replacement_case{"equal_texts_rebuild", "0000000001c00000000", "0000000001c00000000", true},
        // Version ids write their digest bytes without zero padding.
        replacement_case{"new_version_id_has_a_short_digest", "0000000003v1a2b3c4d", "0000000004v8335e2e", true},
        replacement_case{"new_version_id_is_older", "0000000005v385dce82", "0000000004vffffffff", false},
        // A compaction writes a new state at the commit id it ends with.
        replacement_case{"same_commit_id_with_another_digest", "0000000005vdfceed15", "0000000005v385dce82", true}),
    [](const ::testing::TestParamInfo<replacement_case>& info) { return info.param.label; });

TEST_F(container_replay, deleted_branch_fails_after_the_rebuild)
{
    // Marked before the first load, so the exception below comes from accepting a snapshot on a
    // branch that is already deleted.
    branch_->mark_deleted();
    const auto loaded = snapshot_of({commit_of(list(create_column(1, "a"), add_rows(1, 5, 2)))});

    EXPECT_EQ(thrown_text<morvlog::branch_deleted_exception>([&] { view_->accept_and_rebuild(loaded); }),
              "Branch 'main' has been deleted");
    // The failure comes after the work: the snapshot is held and its two rows are readable
    // although the call threw. The deletion check must stay behind the rebuild for this to hold.
    EXPECT_EQ(view_->snapshot(), loaded);
    EXPECT_EQ(view_->row_count(), 2u);

    // A snapshot that does not replace the held one still reports the deletion.
    const auto older = snapshot_of({commit_of(list(create_column(1, "a")))}, false, "0000000000v00000000");
    EXPECT_EQ(thrown_text<morvlog::branch_deleted_exception>([&] { view_->accept_and_rebuild(older); }),
              "Branch 'main' has been deleted");
    EXPECT_EQ(view_->snapshot(), loaded);
}

// ---------------------------------------------------------------- tail block ids

TEST(tail_block_ids, only_add_blocks_contribute)
{
    // Mentions blocks 3 and 50 only through a remap. Neither may appear in the result, just as
    // block 8, named only by a deletion, must not.
    auto remap = std::make_unique<heavy_remap_op>();
    remap->mapping = {{row_id(3, 0), 4, row_id(50, 0)}};
    remap->supersededBlockIds = {3};
    // Block 42 is added for two columns in two commits and must be collected once. The id
    // 0xFFFFFFF0 lies above the signed 32-bit range, so it would show up changed if ids passed
    // through a signed type.
    const std::vector<std::shared_ptr<const morvlog::commit>> commits{
        commit_of(list(add_rows(1, 42, 3), delete_rows(ids_of({row_id(42, 0), row_id(8, 1)})),
                       create_index(1, {index_kind::inverted_index, morvenic_core::index_category::numeric_index}))),
        commit_of(list(std::move(remap), add_rows(2, 42, 3), add_rows(1, 0xFFFFFFF0u, 1), add_rows(1, 7, 1))),
    };

    // Restricting the span to the first commit leaves 42 alone, which shows that just the commits
    // handed in are looked at. An empty span gives an empty set.
    EXPECT_EQ(morvenic::impl::collect_tail_block_ids(std::span(commits).first(1)), std::set<std::uint32_t>{42});
    EXPECT_EQ(morvenic::impl::collect_tail_block_ids(commits), (std::set<std::uint32_t>{7, 42, 0xFFFFFFF0u}));
    EXPECT_TRUE(morvenic::impl::collect_tail_block_ids({}).empty());
}

} // namespace
} // namespace morvenic_test
