// Index blocks recorded in the commit log reach their column's holder when a
// container opens the branch, and the blocks that do not continue the
// covered rows are reported instead.
#include <mutex>

#include "morvenic/container/integrity_report.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/index/index_holder.hpp"
#include "morvlog/operations/index_block_operations.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::column_named;
using morvenic_test::int_column;
using morvenic_test::ints;
using morvenic_test::row_ids_of;

// The empty shape makes this a scalar array holding one value, the form in which the blocks below
// carry their start and end tokens.
nd::array token(std::int64_t value)
{
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>{value}, icm::shape{});
}

class container_index_blocks : public morvenic_test::container_test {
protected:
    // Column "a" with a numeric inverted index and 6 committed rows.
    std::shared_ptr<morvenic::data_container> indexed_column()
    {
        auto c = open();
        // With indexing off, the commits of this container build no blocks of their own, so a test
        // finds only the blocks it records itself.
        c->set_indexing_mode(morvenic::indexing_mode::off);
        c->create_column("a", int_column());
        std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "a"))
            ->create_index(
                {morvenic_core::morvenic_index_type::inverted_index, morvenic_core::index_category::numeric_index});
        // The values are the positions plus one (position 0 holds 1, position 5 holds 6), which
        // lets commit_blocks derive tokens from positions.
        await(c->append_rows({{"a", ints({1, 2, 3, 4, 5, 6})}}));
        await(c->create_transaction());
        return c;
    }

    // Commits inverted blocks over the rows at [first, first + rows) for each
    // pair, in order.
    static void commit_blocks(morvenic::data_container& c,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks)
    {
        // Read once for the whole batch, so all starts refer to the same state of the rows.
        const auto ids = row_ids_of(c);
        for (const auto& [first, rows] : blocks) {
            auto op = std::make_unique<morvenic::impl::add_inverted_block_op>();
            op->columnId = c.column_id_by_name("a");
            // Gives a start id and a row count but no last row, the form that the tests further
            // down call an older record.
            op->range = morvenic::impl::index_row_range{ids.row_id_at(first), rows};
            auto data = std::make_shared<morvenic::impl::inverted_hmaps_t>();
            // First and last value of the block's rows. The pair {4, 2} covers positions 4 and 5,
            // so its tokens are 5 and 6.
            data->startToken = token(static_cast<std::int64_t>(first) + 1);
            data->endToken = token(static_cast<std::int64_t>(first + rows));
            data->avgDocLength = 1.0;
            op->data = std::move(data);
            c.record(std::move(op));
        }
        // One transaction for the whole list, so the blocks land in a single commit in the order
        // given.
        await(c.create_transaction());
    }

    // Deletes the row at position 2 of indexed_column()'s six rows and then
    // commits one inverted block whose first row is `first` (a position
    // before the delete when `before`, else after it), of `rows` rows,
    // naming its last row at position `last` of the same state when given.
    // Returns the reopened container.
    std::shared_ptr<morvenic::data_container> block_after_a_delete(bool before, std::uint64_t first, std::uint64_t rows,
                                                                   std::optional<std::uint64_t> last)
    {
        auto c = indexed_column();
        // Has to be taken before the delete: afterwards the container no longer lists the removed
        // row, and a record naming it could not be made.
        const auto built_over = row_ids_of(*c);
        c->delete_row(2);
        // The delete gets a commit of its own, so the block recorded below lands on a state where
        // the row is already gone.
        await(c->create_transaction());
        // The same position can name different rows in the two states: position 3 is the row of
        // value 4 before the delete and the row of value 5 after it.
        const auto ids = before ? built_over : row_ids_of(*c);
        auto op = std::make_unique<morvenic::impl::add_inverted_block_op>();
        op->columnId = c->column_id_by_name("a");
        // The last row id is looked up in the same state as the first. Without `last` the field
        // stays empty and the record tells only its start and length.
        op->range = morvenic::impl::index_row_range{
            ids.row_id_at(first), rows, last ? std::optional<std::uint64_t>(ids.row_id_at(*last)) : std::nullopt};
        auto data = std::make_shared<morvenic::impl::inverted_hmaps_t>();
        data->startToken = token(1);
        data->endToken = token(6);
        data->avgDocLength = 1.0;
        op->data = std::move(data);
        c->record(std::move(op));
        await(c->create_transaction());
        return open_fresh();
    }

    // Keeps the order of the report, so comparing the whole list also catches an additional issue.
    static std::vector<std::string> issue_codes(const morvenic::data_container& c)
    {
        std::vector<std::string> codes;
        for (const auto& issue : c.integrity_report()) {
            codes.push_back(issue.code);
        }
        return codes;
    }

    // Null when the column has no holder or one that is not an index_holder, which is why some
    // tests assert on it before use.
    static std::shared_ptr<morvenic::impl::index_holder> holder_of(const morvenic::data_container& c)
    {
        return std::dynamic_pointer_cast<morvenic::impl::index_holder>(column_named(c, "a")->holder());
    }
};

TEST_F(container_index_blocks, blocks_of_the_log_are_applied_at_reopen)
{
    auto c = indexed_column();
    // The first block covers positions 0 to 3 and the second starts at position 4, right where it
    // ends, so together they cover all six rows.
    commit_blocks(*c, {{0, 4}, {4, 2}});
    const auto reopened = open_fresh();
    const auto holder = holder_of(*reopened);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(holder->block_count(), 2u);
    const auto ids = row_ids_of(*reopened);
    EXPECT_EQ(holder->indexed_rows(ids), 6u);
    EXPECT_FALSE(holder->is_stale(ids));
    // Turns the block's row range into single ids, which are then compared with the ids of the
    // reopened container rather than those of the writer.
    const auto second = holder->blocks().at(1).rows.materialize();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], ids.row_id_at(4));
    EXPECT_EQ(second[1], ids.row_id_at(5));
    EXPECT_EQ(morvenic::impl::print_integrity_report(reopened->integrity_report()), "No integrity issues found.");
}

TEST_F(container_index_blocks, a_deleted_last_row_leaves_the_row_after_it_uncovered)
{
    auto c = indexed_column();
    commit_blocks(*c, {{0, 4}});
    // Removes the last row that the block covers. The value 5, until now at position 4 and outside
    // the block, moves up to position 3.
    c->delete_rows(std::vector<std::int64_t>{3});
    await(c->create_transaction());
    // Checked twice because the paths differ: the writer holds the block already when the delete
    // arrives, while the fresh container gets both from the log.
    for (const auto& container : {c, open_fresh()}) {
        const auto ids = row_ids_of(*container);
        ASSERT_EQ(ids.size(), 5u);
        // Rows 0..2 stay covered; the row that moved up to position 3 never was.
        EXPECT_EQ(holder_of(*container)->indexed_rows(ids), 3u);
        // Stale because three of the five rows are covered.
        EXPECT_TRUE(holder_of(*container)->is_stale(ids));
    }
}

TEST_F(container_index_blocks, a_gap_between_blocks_is_reported_and_the_prefix_kept)
{
    auto c = indexed_column();
    // The first block ends after position 1, so the next one would have to start at position 2; it
    // starts at 3 and is dropped. Coverage stays at two rows although the second block itself is
    // complete.
    commit_blocks(*c, {{0, 2}, {3, 3}});
    const auto reopened = open_fresh();
    const auto holder = holder_of(*reopened);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->block_count(), 1u);
    EXPECT_EQ(holder->indexed_rows(row_ids_of(*reopened)), 2u);
    const auto issues = reopened->integrity_report();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].code, "discontinuous_index_data");
    // The details print row ids, not positions; in this container the two happen to be the same
    // numbers.
    EXPECT_EQ(morvenic::impl::print_integrity_report(issues),
              "Dataset Integrity Report\n========================\n\n"
              "Summary: 1 error(s), 0 warning(s)\n\n"
              "ERRORS:\n-------\n"
              "  [discontinuous_index_data] Index data blocks are not contiguous. Missing blocks detected\n"
              "    Details: expected_row_id: 2, actual_row_id: 3\n\n");
}

TEST_F(container_index_blocks, a_repeated_block_is_ignored_with_a_warning)
{
    auto c = indexed_column();
    // The second block starts at position 2, inside the rows 0 to 3 that are already covered. It
    // is ignored as a whole: its rows 4 and 5 are not taken over either, so coverage is 4 and not
    // 6.
    commit_blocks(*c, {{0, 4}, {2, 4}});
    const auto reopened = open_fresh();
    EXPECT_EQ(holder_of(*reopened)->indexed_rows(row_ids_of(*reopened)), 4u);
    const auto issues = reopened->integrity_report();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].level, morvenic::impl::integrity_issue::warning);
    EXPECT_EQ(issues[0].code, "duplicate_index_data");
    // Names the row at which the ignored block starts, not the end of the covered rows.
    EXPECT_EQ(issues[0].details, "row_id: " + std::to_string(row_ids_of(*reopened).row_id_at(2)));
}

TEST_F(container_index_blocks, a_block_of_another_index_kind_is_ignored)
{
    auto c = indexed_column();
    // The column has an inverted index, so a clustered block does not fit its holder. The range
    // itself is valid and covers all six rows, which leaves the kind as the reason for ignoring
    // it.
    auto op = std::make_unique<morvenic::impl::add_clustered_block_op>();
    op->columnId = c->column_id_by_name("a");
    op->range = morvenic::impl::index_row_range{row_ids_of(*c).row_id_at(0), 6};
    c->record(std::move(op));
    await(c->create_transaction());
    const auto reopened = open_fresh();
    EXPECT_EQ(holder_of(*reopened)->block_count(), 0u);
    // Unlike a gap or a repeat, a block of the wrong kind leaves no entry in the report.
    EXPECT_TRUE(reopened->integrity_report().empty());
}

TEST_F(container_index_blocks, the_writing_container_applies_its_own_blocks_once)
{
    auto c = indexed_column();
    commit_blocks(*c, {{0, 6}});
    const auto holder = holder_of(*c);
    // The writer knows the block from recording it and again from its own commit; a count of 2
    // would mean it was applied both times.
    EXPECT_EQ(holder->block_count(), 1u);
    EXPECT_EQ(holder->indexed_rows(row_ids_of(*c)), 6u);
    EXPECT_TRUE(c->integrity_report().empty());
}

// A holder that builds an inverted block per range from the values it is
// given, recording them; it gives nothing for the rows whose first value is
// `empty_from`.
class values_holder final : public morvenic::impl::index_holder {
public:
    // The default of -1 matches none of the values used in these tests, so a holder made without
    // the argument builds each range it is given.
    explicit values_holder(std::weak_ptr<morvenic::column_view> column, std::int64_t empty_from = -1)
        : index_holder(std::move(column), 0)
        , empty_from_(empty_from)
    {
    }

    // A target rather than a fixed size: five rows are cut into 3 and 2.
    std::uint64_t rows_per_block() const override { return 2; }
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "values"; }
    // Notes the values before it decides whether to build, so seen() also lists a range that gave
    // nothing. The first and last values become the tokens, which requires a range of at least one
    // row.
    async::promise<std::unique_ptr<morvenic::impl::add_indexed_block_op>> build_block(const block_range& range,
                                                                                      nd::array values) override
    {
        const auto text = nd::to_json(values).dump();
        {
            // Held just for the push; seen() takes the same mutex and returns a copy, so a caller
            // never reads the vector while it grows.
            std::lock_guard lock(mutex_);
            seen_.push_back(text);
        }
        if (values.value<std::int64_t>(0) == empty_from_) {
            return morvenic::impl::no_indexed_block_op();
        }
        auto op = std::make_unique<morvenic::impl::add_inverted_block_op>();
        op->columnId = column()->id();
        op->range = morvenic::impl::index_row_range{range.first_row_id, range.rows};
        auto data = std::make_shared<morvenic::impl::inverted_hmaps_t>();
        data->startToken = token(values.value<std::int64_t>(0));
        data->endToken = token(values.value<std::int64_t>(values.size() - 1));
        data->avgDocLength = 1.0;
        op->data = std::move(data);
        // Converted to the base operation type explicitly, because the promise has to carry that
        // type and not the inverted block's.
        return async::make_fulfilled_promise(std::unique_ptr<morvenic::impl::add_indexed_block_op>(std::move(op)));
    }

    std::vector<std::string> seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::int64_t empty_from_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST_F(container_index_blocks, blocks_built_after_a_commit_read_their_rows_and_are_applied_once_committed)
{
    auto c = open();
    c->create_column("a", int_column());
    const auto column = std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "a"));
    column->create_index(
        {morvenic_core::morvenic_index_type::inverted_index, morvenic_core::index_category::numeric_index});
    auto holder = std::make_shared<values_holder>(column);
    // Replaces the column's holder before rows are appended, so the build after the commit goes
    // through the test's holder.
    column->set_holder(holder);
    await(c->append_rows({{"a", ints({10, 20, 30, 40, 50})}}));
    await(c->create_transaction());
    // Five rows in blocks of about 2: 3 and 2 (the tie keeps fewer blocks).
    EXPECT_EQ(holder->seen(), (std::vector<std::string>{"[10,20,30]", "[40,50]"}));
    EXPECT_EQ(holder->block_count(), 2u);
    EXPECT_EQ(holder->indexed_rows(row_ids_of(*c)), 5u);

    // The test's holder was set on the first container only. Finding two blocks here shows that
    // they were committed and read back from the log.
    const auto reopened = open_fresh();
    const auto stored = holder_of(*reopened);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->block_count(), 2u);
    EXPECT_EQ(stored->indexed_rows(row_ids_of(*reopened)), 5u);
    EXPECT_TRUE(reopened->integrity_report().empty());
}

TEST_F(container_index_blocks, a_range_that_gives_nothing_ends_the_build_before_it)
{
    auto c = open();
    c->create_column("a", int_column());
    const auto column = std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "a"));
    column->create_index(
        {morvenic_core::morvenic_index_type::inverted_index, morvenic_core::index_category::numeric_index});
    // 30 is the first value of the second range, so the build yields a block for [10,20] and then
    // nothing.
    auto holder = std::make_shared<values_holder>(column, 30);
    column->set_holder(holder);
    await(c->append_rows({{"a", ints({10, 20, 30, 40, 50, 60})}}));
    await(c->create_transaction());
    // Blocks [10, 20], [30, 40] (nothing), and [50, 60] is never built.
    EXPECT_EQ(holder->seen(), (std::vector<std::string>{"[10,20]", "[30,40]"}));
    EXPECT_EQ(holder->indexed_rows(row_ids_of(*c)), 2u);
    const auto reopened = open_fresh();
    EXPECT_EQ(holder_of(*reopened)->indexed_rows(row_ids_of(*reopened)), 2u);
    // Nothing was stored after the empty range, so the log holds one block from row 0 and no gap
    // to report.
    EXPECT_TRUE(reopened->integrity_report().empty());
}

// A block built over rows of which one was deleted before its commit would
// be read over the rows after its first at reopen, one row off from the
// deleted one on: it is reported and never used, and its rows are left for
// the next build.
TEST_F(container_index_blocks, an_older_record_over_a_run_that_lost_a_row_before_it_is_not_used)
{
    // The block was built over values 1 to 4, and 3 is gone. Four rows counted from the first
    // would now be 1, 2, 4, 5, so the third and fourth entries would point at the wrong rows.
    const auto reopened = block_after_a_delete(true, 0, 4, std::nullopt);
    EXPECT_EQ(holder_of(*reopened)->block_count(), 0u);
    EXPECT_EQ(holder_of(*reopened)->indexed_rows(row_ids_of(*reopened)), 0u);
    EXPECT_EQ(issue_codes(*reopened), (std::vector<std::string>{"stale_index_data"}));
    const auto printed = morvenic::impl::print_integrity_report(reopened->integrity_report());
    // Searches for the message alone, so the rest of the printed layout can change without
    // breaking this test.
    EXPECT_NE(printed.find("Index data does not cover the rows it was built for. Index is not applied"),
              std::string::npos)
        << printed;
}

TEST_F(container_index_blocks, a_record_whose_last_row_is_no_longer_the_last_of_its_run_is_not_used)
{
    // As above, but the record names its last row, the one of value 4. That row is now third from
    // the start, while a run of four ends at value 5.
    const auto reopened = block_after_a_delete(true, 0, 4, 3);
    EXPECT_EQ(holder_of(*reopened)->block_count(), 0u);
    EXPECT_EQ(issue_codes(*reopened), (std::vector<std::string>{"stale_index_data"}));
}

TEST_F(container_index_blocks, a_record_whose_first_row_is_gone_is_not_used)
{
    // An older record starting at the deleted row would start at the row
    // after it; its commit maps the row that is gone to none.
    const auto reopened = block_after_a_delete(true, 2, 2, std::nullopt);
    EXPECT_EQ(holder_of(*reopened)->block_count(), 0u);
    // A different code from the cases above, where the first row still exists and only the run
    // behind it has changed.
    EXPECT_EQ(issue_codes(*reopened), (std::vector<std::string>{"compacted_index_data"}));
}

// Over the five rows left after the delete: the first four, recorded with
// their last row; and, as an older record, rows 0-1, which hold no gap.
TEST_F(container_index_blocks, a_block_recorded_with_its_last_row_over_the_rows_left_is_used)
{
    // After the delete, positions 0 to 3 hold 1, 2, 4, 5. The named last row is the one of value
    // 5, which is indeed fourth from the first, so the gap in the row ids does no harm.
    const auto reopened = block_after_a_delete(false, 0, 4, 3);
    const auto ids = row_ids_of(*reopened);
    ASSERT_EQ(holder_of(*reopened)->block_count(), 1u);
    const auto rows = holder_of(*reopened)->blocks().at(0).rows.materialize();
    ASSERT_EQ(rows.size(), 4u);
    // Compares row by row, so a block that counted on across the deleted row would fail at
    // position 2.
    for (std::uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i], ids.row_id_at(i));
    }
    EXPECT_TRUE(reopened->integrity_report().empty());
}

TEST_F(container_index_blocks, an_older_record_over_rows_without_a_gap_is_used)
{
    // The deleted row lies behind both rows of this block, so start and length alone still
    // describe them correctly.
    const auto reopened = block_after_a_delete(false, 0, 2, std::nullopt);
    const auto ids = row_ids_of(*reopened);
    ASSERT_EQ(holder_of(*reopened)->block_count(), 1u);
    const auto rows = holder_of(*reopened)->blocks().at(0).rows.materialize();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], ids.row_id_at(0));
    EXPECT_EQ(rows[1], ids.row_id_at(1));
    EXPECT_TRUE(reopened->integrity_report().empty());
}

} // namespace
