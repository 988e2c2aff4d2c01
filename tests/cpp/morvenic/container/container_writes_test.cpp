// Appends, updates, deletes and schema changes of a writable container,
// before anything is committed.
#include <atomic>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include "heimdall/exceptions.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "storage/dispatch/forwarding_reader.hpp"
#include "storage/dispatch/reader.hpp"

namespace {

using morvenic::impl::row_id_index;
using morvenic_test::await;
using morvenic_test::failure_text;
using morvenic_test::int_column;
using morvenic_test::ints;
using morvenic_test::row_ids_of;
using morvenic_test::text;
using morvenic_test::texts;
using morvenic_test::thrown_text;

// Checks what a writable container does with appends, updates, deletes, schema changes and
// credentials keys, mostly while the changes are still pending in memory. Tests get a container
// from open() or with_columns(), change it, then compare the rows, row ids and pending operations
// it reports. Refused calls are checked twice, for the exact error text and for leaving the state
// as it was. The credentials tests go through open_with_params(), which wraps the fixture's writer
// so that its readers report chosen dataset parameters.
class container_writes : public morvenic_test::container_test {
protected:
    std::shared_ptr<morvenic::data_container> with_columns()
    {
        auto c = open();
        // Neither column creation is committed here, so the container already has pending changes
        // before a test adds a row.
        c->create_column("a", int_column());
        c->create_column("b", morvenic_core::type::make_text());
        return c;
    }
};

TEST_F(container_writes, an_empty_branch_opens_without_rows)
{
    auto c = open();
    EXPECT_EQ(c->row_count(), 0u);
    // No segment is chosen until the first row arrives; the next test sees it set after one
    // append.
    EXPECT_EQ(row_ids_of(*c).current_segment(), row_id_index::no_segment);
    EXPECT_FALSE(c->has_uncommitted_changes());
    EXPECT_EQ(c->columns_count(), 0);
    EXPECT_EQ(thrown_text<boost::container::out_of_range>([&] { c->get_column(0); }), "vector::at out of range");
    EXPECT_EQ(thrown_text<heimdall::column_does_not_exist>([&] { (void)c->column_by_id(7); }),
              "Column '7' does not exist");
}

TEST_F(container_writes, appended_rows_take_consecutive_offsets_of_one_segment)
{
    auto c = with_columns();
    await(c->append_row({{"a", nd::array(std::int64_t{1})}, {"b", text("x")}}));
    const auto segment = row_ids_of(*c).current_segment();
    ASSERT_NE(segment, row_id_index::no_segment);
    // A row id carries the segment in its upper 32 bits and the row's offset within that segment
    // in the lower 32. The first row has offset 0, so its id is the shifted segment alone, and the
    // sixth row's id is that plus 5.
    EXPECT_EQ(row_ids_of(*c).row_id_at(0), static_cast<std::uint64_t>(segment) << 32);
    await(c->append_rows({{"a", ints({2, 3, 4, 5, 6})}, {"b", texts({"p", "q", "r", "s", "t"})}}));
    EXPECT_EQ(c->row_count(), 6u);
    // A second append without a commit in between continues the same segment rather than opening a
    // new one.
    EXPECT_EQ(row_ids_of(*c).current_segment(), segment);
    EXPECT_EQ(row_ids_of(*c).row_id_at(5), (static_cast<std::uint64_t>(segment) << 32) + 5);
    EXPECT_EQ(rows_of(*c, "a"), "[1,2,3,4,5,6]");
    EXPECT_TRUE(c->has_uncommitted_changes());
}

TEST_F(container_writes, appends_refuse_what_the_schema_does_not_allow)
{
    auto c = with_columns();
    c->create_column("n", morvenic_core::type::make_serial(nd::dtype::int64));
    // The returned promise is dropped, so the error has to be thrown by the call itself, before
    // any asynchronous work. Errors that arrive through the promise are checked with failure_text
    // instead.
    EXPECT_EQ(thrown_text<morvenic::uneven_columns_exception>([&] {
                  (void)c->append_rows({{"a", ints({1, 2, 3})}, {"b", texts({"p", "q", "r", "s"})}});
              }),
              "The columns 'a' and 'b' have different lengths: 3 vs 4");
    EXPECT_EQ(thrown_text<morvenic::column_missing_append_value_exception>([&] {
                  (void)c->append_row({{"a", nd::array(std::int64_t{1})}});
              }),
              "Column 'b' is missing the value in append dict and do not have default value specified.");
    EXPECT_EQ(thrown_text<morvenic::invalid_column_value_exception>([&] {
                  (void)c->append_row(
                      {{"a", nd::array(std::int64_t{1})}, {"b", text("x")}, {"n", nd::array(std::int64_t{5})}});
              }),
              "Invalid value for column 'n'. Reason - 'Cannot provide values for serial column'");
    EXPECT_EQ(thrown_text<morvenic::invalid_column_value_exception>([&] {
                  c->create_column("m", morvenic_core::type::make_serial(nd::dtype::int64), nd::array(std::int64_t{1}));
              }),
              "Invalid value for column 'm'. Reason - 'Serial columns do not accept a default value'");
    // None of the refused appends left a row behind, not even for column "a", whose values were
    // acceptable.
    EXPECT_EQ(c->row_count(), 0u);
}

TEST_F(container_writes, serial_numbers_come_from_the_branch_counter)
{
    auto c = open();
    c->create_column("n", morvenic_core::type::make_serial(nd::dtype::int64));
    // An empty batch still appends one row when the serial column can fill it by itself, so two
    // calls give the numbers 1 and 2.
    await(c->append_rows({}));
    await(c->append_rows({}));
    EXPECT_EQ(rows_of(*c, "n"), "[1,2]");
    const auto id = c->column_id_by_name("n");
    // The counter is read straight from storage, which shows that it is already written although
    // nothing has been committed.
    const auto counter = await(
        writer_->get_reader()->get("_morvenic_log/b1/_sequences/" + std::to_string(id), storage::whole_object, {}));
    ASSERT_EQ(counter.size(), 8u);
    std::uint64_t next = 0;
    // The eight bytes are little-endian: starting at byte 7 and shifting left each time leaves
    // byte 0 lowest, so 3 followed by seven zero bytes gives 3.
    for (int i = 7; i >= 0; --i) {
        next = (next << 8) | counter.as_string_view()[static_cast<std::size_t>(i)];
    }
    // The stored value is the next number to hand out, not the last one used: after 1 and 2 it is
    // 3.
    EXPECT_EQ(next, 3u);
}

TEST_F(container_writes, positions_out_of_range_are_refused_before_anything_changes)
{
    auto c = with_columns();
    await(c->append_rows({{"a", ints({0, 1, 2, 3, 4})}, {"b", texts({"a", "b", "c", "d", "e"})}}));
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { c->delete_row(5); }),
              "Index 5 is out of range. Allowed range is from -5 to 4.");
    // Position 0 is valid and comes first, yet the row count at the end is still 5: the whole list
    // is checked before any row is removed.
    EXPECT_EQ(thrown_text<std::out_of_range>([&] {
                  c->delete_rows(std::vector<std::int64_t>{0, -6});
              }),
              "Index -6 is out of range. Allowed range is from -5 to 4.");
    // A bad position in update_row fails the returned promise, while the length mismatch in
    // update_rows below is thrown by the call.
    EXPECT_EQ(failure_text<std::out_of_range>(c->update_row(9, "a", nd::array(std::int64_t{7}))),
              "Index 9 is out of range. Allowed range is from -5 to 4.");
    // The end bound is exclusive, so 0 to 3 names three rows and two values do not fit.
    EXPECT_EQ(thrown_text<morvenic::uneven_update_exception>([&] {
                  (void)c->update_rows(0, 3, "a", ints({1, 2}));
              }),
              "The update for column 'a' from 0 to 3 has a different length: 2");
    EXPECT_EQ(c->row_count(), 5u);
}

// One way of deleting from the rows [0,1,2,3,4]: the label shown on failure, the call to make, and
// the values that must remain, as JSON text.
struct delete_case {
    const char* name;
    std::function<void(morvenic::data_container&)> remove;
    const char* left;
};

TEST_F(container_writes, deletes_by_position)
{
    // A single position of -1 is the last row, but as a range bound -1 means one past it: 2 to -1
    // covers rows 2, 3 and 4. Range ends are exclusive, so 4 and 2 are taken as 2 to 4 and remove
    // rows 2 and 3, and equal bounds name no row.
    const std::vector<delete_case> cases = {
        {"last by -1", [](auto& c) { c.delete_row(-1); }, "[0,1,2,3]"},
        {"range to the end", [](auto& c) { c.delete_rows(2, -1); }, "[0,1]"},
        {"bounds in either order", [](auto& c) { c.delete_rows(4, 2); }, "[0,1,4]"},
        {"equal bounds", [](auto& c) { c.delete_rows(3, 3); }, "[0,1,2,3,4]"},
        {"one row named three times",
         [](auto& c) {
             // With five rows, -4 is 5 - 4 = 1, so all three entries name row 1, which is removed
             // once.
             c.delete_rows(std::vector<std::int64_t>{1, 1, -4});
         },
         "[0,2,3,4]"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Nothing is committed in this loop, so each case opens a branch without the previous
        // one's column or rows.
        auto c = open();
        c->create_column("a", int_column());
        await(c->append_rows({{"a", ints({0, 1, 2, 3, 4})}}));
        k.remove(*c);
        EXPECT_EQ(rows_of(*c, "a"), k.left);
        // Rows that never left memory disappear without a trace.
        EXPECT_TRUE(c->pending_deletions().empty());
        // The copy is kept in a local because run refers into it.
        const auto ids = row_ids_of(*c);
        const auto& run = ids.runs().back();
        // The offsets close up after a delete: with one row of five gone the run ends at 4, not at
        // 5 with a hole in it.
        EXPECT_EQ(run.end_offset(), run.count);
    }
}

TEST_F(container_writes, updates_change_pending_rows_in_place)
{
    auto c = with_columns();
    await(c->append_rows({{"a", ints({0, 1, 2})}, {"b", texts({"x", "y", "z"})}}));
    // The pending values go from [0,1,2] to [0,1,9] here, then to [7,8,9] with the next call.
    await(c->update_row(-1, "a", nd::array(std::int64_t{9})));
    await(c->update_rows(0, 2, {{"a", ints({7, 8})}}));
    EXPECT_EQ(rows_of(*c, "a"), "[7,8,9]");
    // Bounds from the end and in either order name the same rows.
    await(c->update_rows(1, -1, "a", ints({5, 6})));
    await(c->update_rows(2, 0, "a", ints({3, 4})));
    // The bounds 1 and -1 cover rows 1 and 2 and give [7,5,6]; the bounds 2 and 0 are read as 0 to
    // 2 and give [3,4,6].
    EXPECT_EQ(rows_of(*c, "a"), "[3,4,6]");
    EXPECT_EQ(
        thrown_text<heimdall::column_does_not_exist>([&] { (void)c->update_row(0, "zz", nd::array(std::int64_t{1})); }),
        "Column 'zz' does not exist");
}

TEST_F(container_writes, schema_changes_are_recorded_in_order)
{
    auto c = open();
    c->create_column("a", int_column());
    c->create_column("b", int_column());
    EXPECT_NE(c->column_id_by_name("a"), c->column_id_by_name("b"));
    EXPECT_EQ(thrown_text<morvenic::column_already_exists>([&] { c->create_column("a", int_column()); }),
              "Column 'a' already exists");
    // Held across the rename below: a schema already handed out keeps the old name, so a rename
    // has to publish a new schema rather than edit the shared one.
    const auto before = c->schema();
    // Renaming a column to the name it already has counts as a clash too, not as a call without
    // effect.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { c->rename_column(c->column_id_by_name("a"), "a"); }),
              "Column with name a already exists");
    c->rename_column(c->column_id_by_name("a"), "c");
    EXPECT_EQ((*before)[0].name, "a");
    EXPECT_EQ((*c->schema())[0].name, "c");
    const auto ops = c->pending_operations();
    // Two creations and one rename: the refused creation and the refused rename left no operation
    // behind.
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0]->type_name(), "createColumn");
    EXPECT_EQ(ops[1]->type_name(), "createColumn");
    EXPECT_EQ(ops[2]->type_name(), "renameColumn");
}

TEST_F(container_writes, dropping_the_only_column_keeps_what_was_recorded)
{
    auto c = open();
    c->create_column("a", int_column());
    // Committing the creation separately takes createColumn off the pending list, so dropColumn
    // can be the only operation left at the end.
    await(c->create_transaction());
    await(c->append_rows({{"a", ints({0, 1, 2})}}));
    await(c->create_transaction());
    // This row is already stored, so its deletion is recorded as pending; the two rows appended
    // next exist in memory only.
    c->delete_row(0);
    await(c->append_rows({{"a", ints({5, 6})}}));
    c->drop_column(c->column_id_by_name("a"));
    // The stored row's deletion and the earlier operations stay; only rows
    // that existed in memory alone go with the column.
    EXPECT_EQ(c->pending_deletions().size(), 1u);
    // Three stored rows less the deleted one; the two pending rows went with the column.
    EXPECT_EQ(c->row_count(), 2u);
    // With the pending rows gone there is no open segment, just as before the first append.
    EXPECT_EQ(row_ids_of(*c).current_segment(), row_id_index::no_segment);
    const auto ops = c->pending_operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->type_name(), "dropColumn");
}

TEST_F(container_writes, an_index_of_another_kind_is_refused)
{
    auto c = open();
    c->create_column("t", morvenic_core::type::make_text(morvenic_core::compression::lz4,
                                                         morvenic_core::morvenic_index_type::inverted_index));
    const auto column = c->get_column(0);
    EXPECT_EQ(
        thrown_text<morvenic::index_already_exists>([&] {
            // The column was created with an inverted index, yet the message names the requested
            // kind, bm25: one index of any of these kinds blocks the others.
            column->create_index({morvenic_core::morvenic_index_type::bm25, morvenic_core::index_category::text_index});
        }),
        "Index 'bm25' already exists for column 't'");
    EXPECT_THROW(
        column->create_index({morvenic_core::morvenic_index_type::unique, morvenic_core::index_category::unique_index}),
        morvenic::index_already_exists);
    // Only the column's creation is pending; the refused index requests recorded nothing.
    EXPECT_EQ(c->pending_operation_count(), 1u);
}

// A reader of the fixture's files whose parameters are those of a dataset
// connected to the platform.
class connected_reader final : public storage::forwarding_reader {
public:
    connected_reader(std::shared_ptr<storage::reader> inner, storage::settings_map params)
        : forwarding_reader(std::move(inner))
        , params_(std::move(params))
    {
    }
    // Returns the chosen parameters instead of the inner reader's own, which is how a container
    // opened on it comes to see a connected dataset.
    storage::settings_map options() const override { return params_; }

private:
    storage::settings_map params_;
};

// The fixture's writer, handing out a `connected_reader`.
class connected_writer final : public test_support::gated_writer {
public:
    // The predicate answers false for every string it is given, so the class differs from its base
    // in get_reader() only.
    connected_writer(std::shared_ptr<storage::writer> inner, storage::settings_map params)
        : gated_writer(std::move(inner), [](const std::string&) { return false; })
        , params_(std::move(params))
    {
    }
    std::shared_ptr<storage::reader> get_reader() override
    {
        // Each call wraps a reader anew and copies params_, so the writer keeps its own set for
        // later calls.
        return std::make_shared<connected_reader>(gated_writer::get_reader(), params_);
    }

private:
    storage::settings_map params_;
};

// Opens the same branch id over the fixture's storage, but through its own log and branch object,
// so the parameters do not reach log_ or branch_.
std::shared_ptr<morvenic::data_container> open_with_params(const std::shared_ptr<storage::writer>& writer,
                                                           storage::settings_map params)
{
    auto log = std::make_shared<morvlog::morvlog>(
        std::shared_ptr<storage::writer>(std::make_shared<connected_writer>(writer, std::move(params))));
    return await(morvenic::data_container::create(std::make_shared<morvlog::branch>("b1", "main", 1), log));
}

TEST_F(container_writes, a_credentials_key_needs_a_dataset_connected_to_the_platform)
{
    auto c = open();
    // The fixture's plain writer supplies no dataset parameters. The refusal comes from the call
    // itself and, as the checks below show, leaves no key, no operation and no uncommitted change.
    EXPECT_EQ(thrown_text<morvenic::invalid_creds_key_assignment>([&] { (void)c->set_creds_key("k1", std::nullopt); }),
              "Can not set creds key 'k1' to dataset '" + root_.string() +
                  "/' which is not connected to Tallowmere platform");
    EXPECT_FALSE(c->creds_key().has_value());
    EXPECT_EQ(c->pending_operation_count(), 0u);
    EXPECT_FALSE(c->has_uncommitted_changes());

    // With ds_name but no org_id the call gets past the check for a connected dataset and fails
    // with std::out_of_range instead; the key must still be unset afterwards.
    auto without_org = open_with_params(writer_, {{"ds_name", "ds/"}});
    EXPECT_THROW((void)without_org->set_creds_key("k1", std::nullopt), std::out_of_range);
    EXPECT_FALSE(without_org->creds_key().has_value());
}

TEST_F(container_writes, a_second_credentials_key_is_refused)
{
    // An empty organisation: the key resolves at once to an empty link
    // provider, without asking the platform.
    auto c = open_with_params(writer_, {{"ds_name", "ds/"}, {"org_id", ""}});
    // There is no resolver until a key is assigned; the check near the end shows that the
    // assignment brings one.
    EXPECT_EQ(c->link_resolver(), nullptr);
    await(c->set_creds_key("first", std::nullopt));
    // Assigning the very same key again is refused like a different one, so a caller cannot repeat
    // the call to be sure of it.
    EXPECT_EQ(thrown_text<morvenic::creds_key_already_assigned>([&] { (void)c->set_creds_key("first", std::nullopt); }),
              "Can not set creds key 'first' to dataset at it already has assigned key another key 'first'");
    EXPECT_EQ(thrown_text<morvenic::creds_key_already_assigned>([&] { (void)c->set_creds_key("other", std::nullopt); }),
              "Can not set creds key 'other' to dataset at it already has assigned key another key 'first'");
    EXPECT_EQ(c->creds_key(), "first");
    EXPECT_NE(c->link_resolver(), nullptr);
    // Only the first assignment was recorded.
    EXPECT_EQ(c->pending_operation_count(), 1u);
}

TEST_F(container_writes, the_credentials_key_is_read_whole_while_another_thread_assigns_it)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto c = open_with_params(writer_, {{"ds_name", "ds/"}, {"org_id", ""}});
        // At 54 or 55 characters the key is well beyond what a std::string usually keeps inside
        // the object, so its text lives in separate memory and a half-done assignment would show
        // as a different value.
        const std::string key = "key-of-round-" + std::to_string(round) + std::string(40, 'k');
        std::atomic<bool> started{false};
        // A plain string is enough: only the reader thread writes it, and the test looks at it
        // after the join.
        std::string seen_wrong;
        std::thread reader([&] {
            started.store(true);
            for (;;) {
                const auto held = c->creds_key();
                // Seeing no key yet is fine; only a key that differs from the assigned one counts
                // as wrong. The loop ends at the first key seen, so the join relies on the
                // assignment below.
                if (held && *held != key) {
                    seen_wrong = *held;
                }
                if (held) {
                    return;
                }
            }
        });
        // Waits until the reader is running, so that its polling can overlap with the assignment.
        while (!started.load()) {
        }
        await(c->set_creds_key(key, std::nullopt));
        reader.join();
        EXPECT_EQ(seen_wrong, "");
        EXPECT_EQ(c->creds_key(), key);
    }
}

TEST_F(container_writes, only_column_contexts_hand_out_serial_numbers)
{
    auto c = open();
    // Both calls exist on the container but throw std::logic_error there; a serial range or a
    // current column has a meaning only in a context tied to one column.
    EXPECT_EQ(thrown_text<std::logic_error>([&] { (void)c->claim_serial_range(1); }),
              "claim_serial_range() not available on data_container_base; use column_convert_context");
    EXPECT_EQ(thrown_text<std::logic_error>([&] { (void)c->current_column_id(); }),
              "current_column_id() not available on data_container_base; use column_convert_context");
}

TEST_F(container_writes, a_refused_batch_leaves_every_column_as_it_was)
{
    auto c = with_columns();
    // Column "a" gets a bare scalar where a batch needs one entry per row, while "b" gets a proper
    // batch of one. The check accepts an error from the call or from the promise.
    EXPECT_ANY_THROW(await(c->append_rows({{"a", nd::array(std::int64_t{5})}, {"b", texts({"x"})}})));
    EXPECT_EQ(c->row_count(), 0u);
    for (std::int32_t i = 0; i < c->columns_count(); ++i) {
        // Each column is inspected because a value left in just one of them would not show in the
        // row count, yet would put that column out of step with the others at the next append.
        EXPECT_TRUE(dynamic_cast<morvenic::column&>(*c->get_column(i)).pending_values().empty());
    }
}

TEST_F(container_writes, pending_changes_hold_off_a_newer_snapshot)
{
    auto c = with_columns();
    // Two uncommitted column creations are enough to refuse a snapshot; no row is needed. The
    // question is asked under the state lock.
    EXPECT_FALSE(c->with_state([&] { return c->accepts_snapshot(); }));
    auto view = std::make_shared<morvenic::data_container_view>(branch_, std::nullopt, log_);
    EXPECT_TRUE(view->accepts_snapshot());
}

TEST_F(container_writes, a_deleted_branch_does_not_open)
{
    // The mark is set on the branch object that create() is then given. The failure arrives
    // through the promise and names the branch by its name, not its id.
    branch_->mark_deleted();
    EXPECT_EQ(failure_text<morvlog::branch_deleted_exception>(morvenic::data_container::create(branch_, log_)),
              "Branch 'main' has been deleted");
}

} // namespace
