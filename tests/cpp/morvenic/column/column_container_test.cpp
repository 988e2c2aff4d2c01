// Columns through a writable container: appends, updates and reads before
// and after a commit, rows read back by a fresh container over the same
// storage, on local files and on a memory store; and the writes that fail
// or are still running while rows are read.
#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morvenic/container_fixture.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/stack.hpp"
#include "storage/dispatch/forwarding_reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "support/eventually.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::failure_text;
using morvenic_test::int_column;
using morvenic_test::ints;
using morvenic_test::refusing_writer;
using morvenic_test::row_ids_of;
using morvenic_test::texts;
using morvenic_test::thrown_text;

// Selects the storage under the container; the whole suite runs once for each value.
enum class store_kind { local_files, memory };

// Test names may hold only letters, digits and underscores, so the kinds are spelled that way.
std::string store_name(const ::testing::TestParamInfo<store_kind>& info)
{
    return info.param == store_kind::local_files ? "local_files" : "memory";
}

// An int64 column whose datafiles hold `rows` rows each, so that a few rows
// make several datafiles.
morvenic_core::type small_pieces(std::int64_t rows)
{
    // Chunks are measured in rows here, so a test can work out its datafiles: five rows at two per
    // file make two whole files and one row over.
    morvenic_core::generic_type record;
    record.element_type = nd::type(nd::dtype::int64, icm::shape{});
    record.format = {morvenic_core::chunked_storage{}, {rows, morvenic_core::chunk_unit::rows}};
    return morvenic_core::type(record);
}

morvenic_core::type vectors(std::int64_t size)
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{size}));
}

// `rows` float32 vectors of `size` elements: row r holds r + k / 4.
nd::array vector_rows(std::int64_t rows, std::int64_t size, float shift = 0.0f)
{
    // Quarters are exact in float, so the dumped text can be compared without a tolerance. With
    // shift 10, element 3 of row 2 is 10 + 2 + 0.75 = 12.75.
    icm::vector<float> values;
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t k = 0; k < size; ++k) {
            values.push_back(shift + static_cast<float>(r) + static_cast<float>(k) / 4.0f);
        }
    }
    // The values lie row after row in one flat vector, which is the order the shape {rows, size}
    // expects.
    return nd::impl::make_vector_array_with_shape<float>(std::move(values), icm::shape{rows, size});
}

// Comparing text checks values, order and nesting at once, and a failure prints both sides
// readably.
std::string json_of(const nd::array& value)
{
    return nd::to_json(value).dump();
}

// Holds one storage, one log and one branch per test. Containers from open() share the log and
// branch objects, while open_fresh() shares only the storage, so it sees just what was committed.
// The writer wraps the real storage and lets a test hold or refuse datafile writes.
class column_container : public ::testing::TestWithParam<store_kind> {
protected:
    void SetUp() override
    {
        morvenic_test::install_json_columns();
        std::shared_ptr<storage::writer> inner;
        if (GetParam() == store_kind::local_files) {
            std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_columns_XXXXXX").string();
            // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer
            // rather than a literal.
            root_ = ::mkdtemp(pattern.data());
            inner = std::make_shared<storage::filesystem_writer>(root_.string() + "/");
        } else {
            inner = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "dataset");
        }
        // The log is created over this wrapper, so its writes pass through the switches that tests
        // set.
        writer_ = std::make_shared<refusing_writer>(std::move(inner));
        log_ = await(morvlog::morvlog::create(writer_, {}, std::nullopt));
    }
    void TearDown() override
    {
        // The root is set for local files alone, so the memory store has nothing to remove. The
        // error code overload keeps a failed cleanup from throwing out of the teardown.
        if (!root_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }

    std::shared_ptr<morvenic::data_container> open() { return await(morvenic::data_container::create(branch_, log_)); }
    // A container over a new log object and branch object: nothing in
    // memory is shared with the containers made before.
    std::shared_ptr<morvenic::data_container> open_fresh()
    {
        // Only the writer is reused. The branch below is built again with the same arguments as
        // branch_, so it names the same branch without carrying over any state from it.
        auto log = std::make_shared<morvlog::morvlog>(std::shared_ptr<storage::writer>(writer_));
        return await(morvenic::data_container::create(std::make_shared<morvlog::branch>("b1", "main", 1), log));
    }

    static heimdall::column_view& column(const morvenic::data_container& c, const std::string& name)
    {
        // The reference does not own the column, so the container must stay alive while it is
        // used.
        return *c.column_by_id(c.column_id_by_name(name));
    }
    static std::string rows_of(const morvenic::data_container& c, const std::string& name)
    {
        // The count is taken at the time of the call and includes rows not yet committed.
        const auto n = static_cast<std::int64_t>(c.row_count());
        return json_of(await(column(c, name).request_range(0, n, {}, nullptr)));
    }
    // Every row read one by one.
    static std::string each_row_of(const morvenic::data_container& c, const std::string& name)
    {
        // Reads through request_sample, a separate path from the range read in rows_of. Tests
        // compare both against the same text so that the two paths cannot drift apart.
        std::string out = "[";
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(c.row_count()); ++i) {
            out += (i == 0 ? "" : ",") + json_of(await(column(c, name).request_sample(i, {})));
        }
        return out + "]";
    }

    // Stays empty for the memory store, which is how the teardown tells the two apart.
    std::filesystem::path root_;
    std::shared_ptr<refusing_writer> writer_;
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> branch_ = std::make_shared<morvlog::branch>("b1", "main", 1);
};

TEST_P(column_container, appended_rows_of_three_kinds_come_back_in_a_fresh_container)
{
    auto c = open();
    c->create_column("v", vectors(128));
    c->create_column("n", int_column());
    c->create_column("t", morvenic_core::type::make_text());
    await(c->append_rows({{"v", vector_rows(3, 128)}, {"n", ints({7, 8, 9})}, {"t", texts({"a", "bb", "ccc"})}}));
    // Indexing with [0] removes the leading row dimension, because append_row takes one value per
    // column and not a batch of one.
    await(c->append_row({{"v", vector_rows(1, 128, 10.0f)[0]},
                         {"n", nd::array(std::int64_t{10})},
                         {"t", morvenic_test::text("dddd")}}));
    const auto expected_vectors = json_of(nd::stack(vector_rows(3, 128), vector_rows(1, 128, 10.0f)));
    // Before the commit the rows are read from memory.
    EXPECT_EQ(rows_of(*c, "n"), "[7,8,9,10]");
    EXPECT_EQ(rows_of(*c, "v"), expected_vectors);
    await(c->create_transaction());
    EXPECT_EQ(rows_of(*c, "t"), R"(["a","bb","ccc","dddd"])");

    auto fresh = open_fresh();
    // The reads below expect four rows, so a wrong count stops the test here.
    ASSERT_EQ(fresh->row_count(), 4u);
    EXPECT_EQ(rows_of(*fresh, "n"), "[7,8,9,10]");
    EXPECT_EQ(each_row_of(*fresh, "n"), "[7,8,9,10]");
    EXPECT_EQ(rows_of(*fresh, "t"), R"(["a","bb","ccc","dddd"])");
    EXPECT_EQ(each_row_of(*fresh, "t"), R"(["a","bb","ccc","dddd"])");
    EXPECT_EQ(rows_of(*fresh, "v"), expected_vectors);
    EXPECT_EQ(json_of(await(column(*fresh, "v").request_sample(3, {}))), json_of(vector_rows(1, 128, 10.0f)[0]));
    // One block per column, its operation counting the rows of its files.
    const auto held = fresh->snapshot();
    std::uint64_t rows_in_blocks = 0;
    // The newest commit is searched for block operations; the cast gives null for other kinds and
    // skips them. Three columns with 4 rows each add up to 12, so a missing or doubled block shows
    // in the sum.
    for (const auto& op : held->commits.back()->operations) {
        if (const auto* block = dynamic_cast<const morvenic::impl::add_block_op*>(op.get())) {
            EXPECT_EQ(block->row_count, 4u);
            rows_in_blocks += block->row_count;
        }
    }
    EXPECT_EQ(rows_in_blocks, 12u);
}

TEST_P(column_container, updates_of_pending_and_committed_rows_read_their_new_values)
{
    auto c = open();
    c->create_column("n", int_column());
    c->create_column("t", morvenic_core::type::make_text());
    await(c->append_rows({{"n", ints({0, 1, 2, 3})}, {"t", texts({"a", "b", "c", "d"})}}));
    await(c->create_transaction());
    // These two rows stay pending, which leaves a committed block of four and an open block of two
    // for the updates below.
    await(c->append_rows({{"n", ints({4, 5})}, {"t", texts({"e", "f"})}}));
    // Committed rows, a pending row, and a range across both blocks.
    await(c->update_row(1, "n", nd::array(std::int64_t{11})));
    // -1 counts from the end over both blocks, so it names row 5, the pending f.
    await(c->update_row(-1, "t", morvenic_test::text("F")));
    // The end is exclusive: row 3 is committed and row 4 is pending, so one call has to split its
    // values between the two blocks.
    await(c->update_rows(3, 5, "n", ints({33, 44})));
    EXPECT_EQ(rows_of(*c, "n"), "[0,11,2,33,44,5]");
    EXPECT_EQ(each_row_of(*c, "n"), "[0,11,2,33,44,5]");
    EXPECT_EQ(rows_of(*c, "t"), R"(["a","b","c","d","e","F"])");
    // This commit carries the new rows and the changed values of the older block together.
    await(c->create_transaction());
    EXPECT_EQ(rows_of(*c, "n"), "[0,11,2,33,44,5]");

    auto fresh = open_fresh();
    EXPECT_EQ(rows_of(*fresh, "n"), "[0,11,2,33,44,5]");
    EXPECT_EQ(each_row_of(*fresh, "n"), "[0,11,2,33,44,5]");
    EXPECT_EQ(rows_of(*fresh, "t"), R"(["a","b","c","d","e","F"])");
    // A row updated again in a later commit reads the newest value.
    await(fresh->update_row(3, "n", nd::array(std::int64_t{333})));
    await(fresh->create_transaction());
    // Row 3 was stored as 3, then 33, then 333. A reader that took the first update it found would
    // show 33.
    EXPECT_EQ(rows_of(*open_fresh(), "n"), "[0,11,2,333,44,5]");
}

TEST_P(column_container, positions_out_of_range_are_refused_by_the_call)
{
    auto c = open();
    c->create_column("n", int_column());
    auto& n = column(*c, "n");
    // The promise is dropped without being awaited, so the error must be thrown by the call
    // itself.
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { (void)n.request_sample(0, {}); }),
              "Index 0 is out of range. Allowed range is from 0 to -1.");
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { (void)n.request_range(0, 1, {}, nullptr); }),
              "Index 1 is out of range. Allowed range is from -1 to 0.");
    // A range position may also be one past the last row, and negative ones count back from there.
    // With no rows, -1 and 0 are the same place and the range is empty.
    EXPECT_EQ(json_of(await(n.request_range(-1, 0, {}, nullptr))), "[]");
    // Five committed rows and five pending ones follow, and the limits in the messages below count
    // all ten.
    await(c->append_rows({{"n", ints({0, 1, 2, 3, 4})}}));
    await(c->create_transaction());
    await(c->append_rows({{"n", ints({5, 6, 7, 8, 9})}}));
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { (void)n.request_sample(10, {}); }),
              "Index 10 is out of range. Allowed range is from -10 to 9.");
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { (void)n.request_bytes(-11, {}); }),
              "Index -11 is out of range. Allowed range is from -10 to 9.");
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { (void)n.request_range(0, 11, {}, nullptr); }),
              "Index 11 is out of range. Allowed range is from -11 to 10.");
    // Ranges allow one more position at both ends than single rows do: -11 to 10 here, against -10
    // to 9.
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { (void)n.request_range_shape(-12, 3, {}); }),
              "Index -12 is out of range. Allowed range is from -11 to 10.");
}

TEST_P(column_container, ranges_count_from_the_end_and_may_come_reversed)
{
    auto c = open();
    c->create_column("n", int_column());
    await(c->append_rows({{"n", ints({0, 1, 2, 3, 4})}}));
    await(c->create_transaction());
    await(c->append_rows({{"n", ints({5, 6, 7, 8, 9})}}));
    struct range_case {
        std::int64_t start;
        std::int64_t end;
        const char* rows;
    };
    // With ten rows a negative bound b stands for 11 + b, so -3..-1 is 8..10 and gives rows 8 and
    // 9, and -11 is 0. Bounds in the wrong order are swapped, not read backwards: 7..3 gives rows
    // 3 to 6 in rising order.
    const std::vector<range_case> cases = {
        {0, 10, "[0,1,2,3,4,5,6,7,8,9]"}, {-3, -1, "[8,9]"}, {7, 3, "[3,4,5,6]"}, {4, 4, "[]"}, {-1, -1, "[]"},
        {0, -1, "[0,1,2,3,4,5,6,7,8,9]"}, {-11, 2, "[0,1]"},
    };
    // The first pass reads half the rows from memory; the second commits them and reads everything
    // through a fresh container.
    for (const bool committed : {false, true}) {
        if (committed) {
            await(c->create_transaction());
            c = open_fresh();
        }
        for (const auto& k : cases) {
            SCOPED_TRACE(std::to_string(k.start) + ".." + std::to_string(k.end) + (committed ? " committed" : ""));
            EXPECT_EQ(json_of(await(column(*c, "n").request_range(k.start, k.end, {}, nullptr))), k.rows);
        }
        // For a single row, -1 is the last row, whereas as a range bound it is the place after it.
        EXPECT_EQ(json_of(await(column(*c, "n").request_sample(-1, {}))), "9");
    }
}

TEST_P(column_container, a_column_added_to_a_block_with_rows_reads_them_as_empty_values)
{
    auto c = open();
    c->create_column("n", int_column());
    await(c->append_rows({{"n", ints({1, 2})}}));
    // The block is still open and already has two rows when this column joins it.
    c->create_column("v", vectors(4));
    // The column has no value for the rows before it.
    auto& v = column(*c, "v");
    const auto missing = await(v.request_sample(0, {}));
    EXPECT_EQ(missing.dtype(), nd::dtype::float32);
    // The value is empty with the column's own dtype; it is not a vector of four zeros, so a
    // reader can tell missing from zero.
    EXPECT_EQ(missing.shape(), (icm::shape{0}));
    await(c->append_rows({{"n", ints({3})}, {"v", vector_rows(1, 4)}}));
    await(c->create_transaction());

    auto fresh = open_fresh();
    auto& stored = column(*fresh, "v");
    // Rows of different lengths stand together in one result: two empty ones and the vector that
    // was written.
    EXPECT_EQ(json_of(await(stored.request_range(0, 3, {}, nullptr))), "[[],[],[0.0,0.25,0.5,0.75]]");
    EXPECT_EQ(await(stored.request_sample(1, {})).shape(), (icm::shape{0}));
    // The rows without values are stored as a datafile without samples.
    const auto blocks =
        fresh->with_state([&] { return dynamic_cast<morvenic::column_view&>(stored).datafile_index().blocks; });
    ASSERT_EQ(blocks.size(), 1u);
    const auto& files = blocks.begin()->second.datafiles;
    // The two files are keyed by 0 and 2, the row in the block where each one starts. The first
    // covers the two rows without values and has an empty path, so there is no stored object
    // behind it.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files.at(0)->path.empty());
    EXPECT_EQ(files.at(0).row_count(), 2);
    EXPECT_EQ(files.at(2).row_count(), 1);
}

TEST_P(column_container, rows_of_a_block_the_column_has_no_datafiles_for_read_as_empty_values)
{
    auto c = open();
    c->create_column("n", int_column());
    await(c->append_rows({{"n", ints({1, 2})}}));
    await(c->create_transaction());
    // The block was committed before this column existed, unlike the test above, where it was
    // still open.
    c->create_column("v", vectors(4));
    await(c->create_transaction());
    auto fresh = open_fresh();
    auto& v = column(*fresh, "v");
    // Nothing was written for the column at all, so the reads below must build their empty values
    // from the row count and the column's type.
    EXPECT_TRUE(
        fresh->with_state([&] { return dynamic_cast<morvenic::column_view&>(v).datafile_index().blocks.empty(); }));
    EXPECT_EQ(json_of(await(v.request_range(0, 2, {}, nullptr))), "[[],[]]");
    const auto one = await(v.request_sample(1, {}));
    EXPECT_EQ(one.dtype(), nd::dtype::float32);
    EXPECT_EQ(one.shape(), (icm::shape{0}));
    EXPECT_EQ(json_of(await(v.request_range_shape(0, 2, {}))), "[[],[]]");
}

TEST_P(column_container, flushes_while_appending_write_whole_datafiles_and_keep_the_rest)
{
    auto c = open();
    c->create_column("n", small_pieces(2));
    await(c->append_rows({{"n", ints({0, 1, 2, 3, 4})}}));
    auto& n = dynamic_cast<morvenic::column&>(*c->get_column(0));
    // Pieces of two rows; the last one, and the odd row, stay in memory.
    const auto held = [&] { return c->with_state([&] { return n.pending_values().size(); }); };
    // The flush runs in the background, so the test waits for its effect. If the wait ends too
    // soon, the exact check after it fails.
    test_support::eventually([&] { return held() <= 1; });
    // Five rows at two per file: rows 0 to 3 go out in two files and row 4 stays.
    EXPECT_EQ(held(), 1u);
    EXPECT_EQ(n.chunks_count(), 2);
    // One end is listed although there are two files and a row in memory: the boundary is the end
    // of the block, not of each datafile.
    EXPECT_EQ(n.chunk_boundaries(), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(rows_of(*c, "n"), "[0,1,2,3,4]");
    await(c->create_transaction());
    // The commit writes row 4 as a third, short datafile.
    EXPECT_EQ(n.chunks_count(), 3);
    EXPECT_EQ(rows_of(*open_fresh(), "n"), "[0,1,2,3,4]");
}

TEST_P(column_container, a_row_whose_update_is_being_written_back_reads_its_new_value)
{
    auto c = open();
    c->create_column("n", small_pieces(2));
    await(c->append_rows({{"n", ints({0, 1, 2, 3, 4, 5})}}));
    await(c->create_transaction());
    // Set after the first commit, so that only files written for the update are caught.
    writer_->hold_datafiles = true;
    // Two of the three new values make a whole datafile and are written at once.
    await(c->update_rows(0, 3, "n", ints({10, 11, 12})));
    // Waits until the write is really in flight; reading earlier could find the values still in
    // memory and prove nothing.
    ASSERT_TRUE(writer_->wait_for_held(1));
    // The new values 10 and 11 fill one file; 12 is left over and is not written yet.
    EXPECT_EQ(writer_->held_count(), 1u);
    // A single read combines three sources: values in the held write, one value in memory and old
    // rows from committed datafiles.
    EXPECT_EQ(rows_of(*c, "n"), "[10,11,12,3,4,5]");
    EXPECT_EQ(each_row_of(*c, "n"), "[10,11,12,3,4,5]");
    EXPECT_EQ(json_of(await(column(*c, "n").request_bytes(0, {}))), "10");
    // The held file belongs to the next commit, so it has to be let through first.
    writer_->release_held();
    await(c->create_transaction());
    EXPECT_EQ(rows_of(*c, "n"), "[10,11,12,3,4,5]");
    EXPECT_EQ(rows_of(*open_fresh(), "n"), "[10,11,12,3,4,5]");
}

TEST_P(column_container, a_failed_write_back_fails_the_commit_and_its_values_are_written_again)
{
    auto c = open();
    c->create_column("n", small_pieces(2));
    await(c->append_rows({{"n", ints({0, 1, 2, 3, 4, 5})}}));
    await(c->create_transaction());
    // From here datafile writes fail until the flag is cleared, while the container keeps
    // accepting updates.
    writer_->refuse_datafiles = true;
    await(c->update_rows(0, 3, "n", ints({10, 11, 12})));
    // The flag may be cleared only after a write was refused; otherwise the write could come late
    // and succeed.
    ASSERT_TRUE(writer_->wait_for_refusals(1));
    writer_->refuse_datafiles = false;
    // Later writes succeed: the failure is still the commit's to see.
    await(c->append_rows({{"n", ints({6, 7, 8, 9, 10})}}));
    // The update itself returned without an error, so the commit is where the background failure
    // is reported.
    EXPECT_EQ(failure_text<std::runtime_error>(c->create_transaction()), "write refused by the test");
    EXPECT_TRUE(c->has_uncommitted_changes());
    EXPECT_EQ(rows_of(*c, "n"), "[10,11,12,3,4,5,6,7,8,9,10]");
    // The failed commit leaves no trace in storage: neither the new values nor the appended rows
    // are visible to a fresh container.
    EXPECT_EQ(rows_of(*open_fresh(), "n"), "[0,1,2,3,4,5]");
    // The values were kept in memory after the failure, so trying again needs no help from the
    // caller.
    await(c->create_transaction());
    EXPECT_EQ(rows_of(*c, "n"), "[10,11,12,3,4,5,6,7,8,9,10]");
    EXPECT_EQ(rows_of(*open_fresh(), "n"), "[10,11,12,3,4,5,6,7,8,9,10]");
}

TEST_P(column_container, a_failed_flush_fails_the_commit_and_every_row_is_committed_next_time)
{
    auto c = open();
    c->create_column("n", small_pieces(2));
    c->create_column("t", morvenic_core::type::make_text());
    writer_->refuse_datafiles = true;
    // The call succeeds even though writes are refused, because the rows are held in memory first.
    await(c->append_rows({{"n", ints({0, 1, 2, 3, 4})}, {"t", texts({"a", "b", "c", "d", "e"})}}));
    ASSERT_TRUE(writer_->wait_for_refusals(1));
    writer_->refuse_datafiles = false;
    // Rows added after the failure must keep their order behind the five whose flush failed.
    await(c->append_rows({{"n", ints({5, 6})}, {"t", texts({"f", "g"})}}));
    EXPECT_EQ(failure_text<std::runtime_error>(c->create_transaction()), "write refused by the test");
    // All seven rows are still readable between the failed commit and the next one.
    EXPECT_EQ(rows_of(*c, "n"), "[0,1,2,3,4,5,6]");
    await(c->create_transaction());
    auto fresh = open_fresh();
    EXPECT_EQ(rows_of(*fresh, "n"), "[0,1,2,3,4,5,6]");
    // The text column shares the block with n, so its rows must be neither lost nor written twice
    // by the second commit.
    EXPECT_EQ(rows_of(*fresh, "t"), R"(["a","b","c","d","e","f","g"])");
}

TEST_P(column_container, a_block_missing_rows_of_a_column_fails_the_commit)
{
    auto c = open();
    c->create_column("n", int_column());
    c->create_column("m", int_column());
    await(c->append_rows({{"n", ints({0, 1, 2})}, {"m", ints({5, 6, 7})}}));
    // A column that lost a value must not commit its block without it.
    auto& n = dynamic_cast<morvenic::column&>(*c->get_column(0));
    const auto third = row_ids_of(*c).row_id_at(2);
    // Drops the value from the column alone. The container still counts three rows, so the two now
    // disagree.
    c->with_state([&] { n.forget_deleted_row(third); });
    // Taken before the commit because the message names the block by this number.
    const auto segment = row_ids_of(*c).current_segment();
    EXPECT_EQ(failure_text<std::logic_error>(c->create_transaction()),
              "Column 'n' wrote 2 of the 3 rows of block " + std::to_string(segment));
    // A short block would shift or lose rows for later readers, so nothing of it is committed.
    EXPECT_EQ(open_fresh()->row_count(), 0u);
}

TEST_P(column_container, chunk_ends_are_row_positions_of_the_rows_left_after_deletes)
{
    // Two committed blocks of 5 and 3 rows (values 0-4 and 5-7), whose
    // segment numbers are drawn at random and so may sort either way. The
    // ends are row positions of the view in the order the view shows the
    // rows, so each step's deletes (positions at that step) move them,
    // before the deletes are committed and after; a block emptied ends no
    // chunk.
    struct step {
        std::vector<std::int64_t> deleted;
        std::vector<std::int64_t> ends;
        std::string rows;
    };
    // Deleting row 1 moves both ends down by one, from 5 and 8 to 4 and 7. Deleting row 6 then
    // shortens the second block alone. Positions within a step run downwards, since a delete
    // shifts the rows after it: 5 goes before 4 so that both still name the rows meant.
    const std::vector<step> steps = {
        {{}, {5, 8}, "[0,1,2,3,4,5,6,7]"}, {{1}, {4, 7}, "[0,2,3,4,5,6,7]"}, {{6}, {4, 6}, "[0,2,3,4,5,6]"},
        {{5, 4}, {4}, "[0,2,3,4]"},        {{3, 2, 1, 0}, {}, "[]"},
    };
    auto c = open();
    c->create_column("n", small_pieces(2));
    await(c->append_rows({{"n", ints({0, 1, 2, 3, 4})}}));
    await(c->create_transaction());
    await(c->append_rows({{"n", ints({5, 6, 7})}}));
    await(c->create_transaction());
    for (const auto& s : steps) {
        SCOPED_TRACE(s.rows);
        for (const auto position : s.deleted) {
            c->delete_row(position);
        }
        // Checked once while the deletes are pending and again below from storage, because the two
        // views must agree.
        EXPECT_EQ(column(*c, "n").chunk_boundaries(), s.ends);
        EXPECT_EQ(rows_of(*c, "n"), s.rows);
        await(c->create_transaction());
        const auto fresh = open_fresh();
        EXPECT_EQ(column(*fresh, "n").chunk_boundaries(), s.ends);
        EXPECT_EQ(rows_of(*fresh, "n"), s.rows);
    }
}

TEST_P(column_container, a_row_deleted_after_it_was_written_keeps_its_place_in_the_block)
{
    auto c = open();
    c->create_column("n", small_pieces(2));
    await(c->append_rows({{"n", ints({0, 1, 2, 3, 4})}}));
    auto& n = dynamic_cast<morvenic::column&>(*c->get_column(0));
    // Two files of two rows account for four of the five rows, and the rest of the test depends on
    // which row is not written out.
    ASSERT_EQ(c->with_state([&] { return n.written_out_count(); }), 4u);
    // Row 4 was only in memory and goes; row 3 is in a datafile and stays.
    c->delete_row(4);
    c->delete_row(3);
    // A row never written can simply be dropped, so only row 3 needs a recorded deletion.
    EXPECT_EQ(c->pending_deletions().size(), 1u);
    // The new value follows the deleted row in the block, yet it shows at position 3 because
    // deleted rows are not counted.
    await(c->append_rows({{"n", ints({9})}}));
    EXPECT_EQ(rows_of(*c, "n"), "[0,1,2,9]");
    // Position 3 now belongs to the new row. Deletions are kept by row id, so the old one must not
    // hide it.
    EXPECT_FALSE(c->pending_deletions().contains(row_ids_of(*c).row_id_at(3)));
    await(c->create_transaction());
    EXPECT_EQ(rows_of(*open_fresh(), "n"), "[0,1,2,9]");
}

TEST_P(column_container, sequence_items_are_read_from_memory_and_from_datafiles)
{
    auto c = open();
    c->create_column("s", morvenic_core::type::make_sequence(int_column()));
    icm::vector<nd::array> rows;
    rows.push_back(ints({1, 2, 3}));
    rows.push_back(ints({4, 5}));
    // The rows have different lengths, so they travel as a dynamic array rather than one with a
    // fixed shape.
    await(c->append_rows({{"s", nd::impl::make_dynamic_array(std::move(rows))}}));
    auto& s = column(*c, "s");
    const std::vector<std::int64_t> second{1};
    const std::vector<std::int64_t> last{-1};
    EXPECT_EQ(json_of(await(s.request_sample(0, second, {}))), "2");
    // An item index may count from the end too: row 1 is [4,5], so -1 gives 5.
    EXPECT_EQ(json_of(await(s.request_sample(1, last, {}))), "5");
    await(c->create_transaction());
    auto fresh = open_fresh();
    auto& stored = column(*fresh, "s");
    EXPECT_EQ(json_of(await(stored.request_range(0, 2, {}, nullptr))), "[[1,2,3],[4,5]]");
    // The same two items are asked for again, this time with their rows in storage instead of
    // memory.
    EXPECT_EQ(json_of(await(stored.request_sample(0, second, {}))), "2");
    EXPECT_EQ(json_of(await(stored.request_sample(1, last, {}))), "5");
}

TEST_P(column_container, reads_while_writes_complete_on_other_threads_see_every_row)
{
    auto c = open();
    c->create_column("n", small_pieces(3));
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    // Looked up once before the thread starts, so that the reader's loop tests reads and not
    // lookups.
    const auto n_column = c->column_by_id(c->column_id_by_name("n"));
    std::thread reader([&] {
        while (!done) {
            // The count may grow during the read, but the first n rows exist already, so the range
            // stays valid.
            const auto n = static_cast<std::int64_t>(c->row_count());
            if (n == 0) {
                continue;
            }
            const auto values = await(n_column->request_range(0, n, {}, nullptr));
            for (std::int64_t i = 0; i < static_cast<std::int64_t>(values.size()); ++i) {
                // Values are appended in rising order from 0, so each row must hold its own
                // position. A row that is missing, doubled or misplaced during a flush breaks
                // this.
                if (values[static_cast<std::uint64_t>(i)].value<std::int64_t>(0) != i) {
                    // Counted here and checked after the join, so a fault does not print a failure
                    // per row.
                    ++bad_reads;
                }
            }
        }
    });
    std::int64_t next = 0;
    for (int batch = 0; batch < 20; ++batch) {
        icm::vector<std::int64_t> values;
        // Seven rows do not divide by three, so files are left part full between batches and get
        // completed by later ones.
        for (int k = 0; k < 7; ++k) {
            values.push_back(next++);
        }
        await(c->append_rows(
            {{"n", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape{7})}}));
        // Commits follow batches 4, 9, 14 and 19. The last batch is among them, so all 20 * 7 =
        // 140 rows are in storage at the end.
        if (batch % 5 == 4) {
            await(c->create_transaction());
        }
    }
    // Must come before the join, as the reader loops until it sees the flag.
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
    const auto fresh = open_fresh();
    ASSERT_EQ(fresh->row_count(), 140u);
    const auto all = await(column(*fresh, "n").request_range(0, 140, {}, nullptr));
    EXPECT_EQ(all[139].value<std::int64_t>(0), 139);
}

TEST_P(column_container, write_operations_are_recorded_and_checked_by_the_column)
{
    auto c = open();
    c->create_column("n", int_column());
    await(c->append_rows({{"n", ints({0, 1, 2, 3, 4, 5})}}));
    auto& n = dynamic_cast<morvenic::column&>(*c->get_column(0));
    std::vector<std::string> recorded;
    n.set_operation_recorder(
        [&](std::string name, icm::json arguments) { recorded.push_back(name + " " + arguments.dump()); });
    // The bounds come reversed and are put in order, so 7, 8 and 9 land in rows 2 to 4.
    await(n.update_rows(5, 2, ints({7, 8, 9})));
    EXPECT_EQ(rows_of(*c, "n"), "[0,1,7,8,9,5]");
    // The column names the range it normalised.
    EXPECT_EQ(failure_text<morvenic::uneven_update_exception>(n.update_rows(-1, 3, ints({1}))),
              "The update for column 'n' from 3 to 6 has a different length: 1");
    n.set_metadata("unit", morvenic_test::text("cm"));
    // An empty dynamic array has dtype object, and the metadata must keep that.
    n.set_metadata("none", nd::impl::make_dynamic_array({}));
    const auto metadata = c->with_state([&] { return n.metadata_values(); });
    EXPECT_EQ(json_of(metadata.at("unit")), R"("cm")");
    EXPECT_EQ(metadata.at("none").dtype(), nd::dtype::object);
    n.create_index({morvenic_core::morvenic_index_type::none, morvenic_core::index_category::text_index});
    // Two metadata entries and one index make three; updates of rows are not counted as pending
    // operations.
    EXPECT_EQ(c->pending_operation_count(), 3u);
    // The refused update is recorded as well: two updates, two metadata calls and one index.
    ASSERT_EQ(recorded.size(), 5u);
    // The recorder receives the arguments as the caller gave them, 5 before 2, and not the ordered
    // range.
    EXPECT_EQ(recorded[0], R"(update_rows {"start_row_offset":5,"end_row_offset":2,"new_value":[7,8,9]})");
    EXPECT_EQ(recorded[2], R"(set_metadata {"key":"unit","value":"cm"})");
    EXPECT_EQ(recorded[4], R"(create_index {"column_name":"n","index_type":{"type":"text_index","value":"none"}})");
    EXPECT_EQ(thrown_text<morvenic::exception>([&] { (void)n.links_info(); }),
              "Links info is not available for V4 column views.");
    // This failure arrives in the promise, whereas the one above is thrown by the call.
    EXPECT_EQ(failure_text<morvenic::exception>(n.request_sample_variant_b(0, 0, 1, {})), "Not implemented");
}

// Hands out plain buffers and makes float32 arrays over what was read.
class float_buffers final : public nd::array_allocator {
public:
    std::atomic<int> allocations{0};
    // Holds the size of the latest allocation, not a sum.
    std::atomic<std::uint64_t> bytes{0};

    nd::destination_block allocate(std::uint64_t length, nd::dtype, const icm::shape&) override
    {
        // The block shares ownership of this vector, so the memory lives as long as the block
        // does, without the allocator keeping track of it.
        auto buffer = std::make_shared<std::vector<std::uint8_t>>(length);
        ++allocations;
        bytes = length;
        return {buffer->data(), length, buffer};
    }
    nd::array wrap(nd::destination_block&& block, nd::dtype, const icm::shape& shape) override
    {
        // The bytes are copied into a float vector, so the array does not depend on the buffer
        // after this call.
        icm::vector<float> values(block.length / sizeof(float));
        std::memcpy(values.data(), block.data, block.length);
        return nd::impl::make_vector_array_with_shape<float>(std::move(values), icm::shape(shape));
    }
    bool accepts_range(const morvenic_core::datafile_reader&, std::int32_t, std::int32_t) override { return false; }
    nd::destination_block allocate_strings(std::uint64_t, std::uint64_t, std::span<const std::uint32_t>) override
    {
        // The test using this allocator reads float rows alone, so the string hooks hand back
        // empty values.
        return {};
    }
    nd::array wrap_strings(nd::destination_block&&, std::uint64_t, std::span<const std::uint32_t>) override
    {
        return {};
    }
};

TEST_P(column_container, fixed_shape_rows_are_read_straight_into_the_callers_buffer)
{
    morvenic_core::generic_type record;
    record.element_type = nd::type(nd::dtype::float32, icm::shape{3});
    record.format = {morvenic_core::chunked_storage{}, {10, morvenic_core::chunk_unit::rows}};
    auto c = open();
    c->create_column("v", morvenic_core::type(record));
    await(c->append_rows({{"v", vector_rows(15, 3)}}));
    await(c->create_transaction());
    auto fresh = open_fresh();
    auto& v = column(*fresh, "v");
    // Ten rows per file split the 15 rows into 10 and 5; the range below has to cross that border.
    ASSERT_EQ(v.chunks_count(), 2);
    auto buffers = std::make_shared<float_buffers>();
    // Rows 8 to 12: the last two rows of the first datafile, three of the second.
    const auto read = await(v.request_range(8, 13, {}, buffers));
    // One buffer serves both datafiles, so the rows are placed side by side without joining two
    // results afterwards.
    EXPECT_EQ(buffers->allocations, 1);
    // Five rows of three floats at 4 bytes each: 60 bytes, with nothing spare for the rows outside
    // the range.
    EXPECT_EQ(buffers->bytes, 5u * 12u);
    EXPECT_EQ(read.shape(), (icm::shape{5, 3}));
    const auto all = vector_rows(15, 3);
    std::string expected = "[";
    for (std::uint64_t r = 8; r < 13; ++r) {
        expected += (r == 8 ? "" : ",") + json_of(all[r]);
    }
    EXPECT_EQ(json_of(read), expected + "]");
    // Such a read opens no datafile reader, so a scan leaves nothing in the
    // reader cache once its result is gone.
    EXPECT_EQ(fresh->reader_cache()->current_occupancy().readers, 0u);
    // Without an allocator the same rows come through the readers, but for
    // rows of small local datafiles, which are copied from the column's
    // table of where its stored rows lie, and open no reader either.
    EXPECT_EQ(json_of(await(v.request_range(8, 13, {}, nullptr))), expected + "]");
    // The memory store opens one reader for each of the two datafiles that the range touches.
    EXPECT_EQ(fresh->reader_cache()->current_occupancy().readers, GetParam() == store_kind::local_files ? 0u : 2u);
}

// Every read fails with "storage is down" while `failing`.
class failing_reader final : public storage::forwarding_reader {
public:
    using storage::forwarding_reader::forwarding_reader;

    // Starts off so that a view can be opened normally, and is atomic because reads may run on
    // other threads than the test's.
    std::atomic<bool> failing{false};

    async::promise<base::read_buffer> get(const std::string& p, storage::byte_range r,
                                          storage::fetch_options o) override
    {
        // The error is put into the promise, as a storage that fails later would report it,
        // instead of being thrown from the call.
        if (failing) {
            return async::make_error_promise<base::read_buffer>(
                std::make_exception_ptr(std::runtime_error("storage is down")));
        }
        return forwarding_reader::get(p, r, o);
    }
    async::promise<void> download_into(const std::string& p, std::span<std::uint8_t> d, storage::byte_range r,
                                       storage::fetch_options o) const override
    {
        // Both ways of reading need the switch; with only one of them failing, a read could slip
        // through the other.
        if (failing) {
            return async::make_error_promise<void>(std::make_exception_ptr(std::runtime_error("storage is down")));
        }
        return forwarding_reader::download_into(p, d, r, o);
    }
};

TEST_P(column_container, a_view_whose_storage_reads_failed_reads_its_rows_once_the_storage_is_back)
{
    // While every read fails, a view's reads of committed rows end with the
    // storage's error, each time; once the storage is back the same view
    // reads the rows written, whole and one by one.
    auto c = open();
    c->create_column("v", vectors(8));
    c->create_column("n", int_column());
    c->create_column("t", morvenic_core::type::make_text());
    await(c->append_rows(
        {{"v", vector_rows(5, 8)}, {"n", ints({7, 8, 9, 10, 11})}, {"t", texts({"a", "bb", "", "dddd", "e e"})}}));
    await(c->create_transaction());
    struct column_case {
        const char* name;
        std::string rows;
    };
    // The texts include an empty one, which must come back as a value and not as a missing row.
    const column_case table[] = {
        {"v", json_of(vector_rows(5, 8))},
        {"n", "[7,8,9,10,11]"},
        {"t", R"(["a","bb","","dddd","e e"])"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        // Each column gets its own reader, log and view, so data loaded for one case cannot hide a
        // failure in the next.
        auto reader = std::make_shared<failing_reader>(writer_->get_reader());
        const auto view = await(
            morvenic::data_container_view::open(branch_, std::nullopt, std::make_shared<morvlog::morvlog>(reader)));
        ASSERT_EQ(view->row_count(), 5u);
        auto& col = *view->column_by_id(view->column_id_by_name(t.name));
        // Switched on after the view has opened and its row count is known, so the failures hit
        // the reads of the rows.
        reader->failing = true;
        // The second attempt shows that a failed read is tried afresh and ends in the storage's
        // error again, not in some state left by the first.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(failure_text<std::runtime_error>(col.request_range(0, 5, {}, nullptr)), "storage is down");
            EXPECT_EQ(failure_text<std::runtime_error>(col.request_sample(3, {})), "storage is down");
        }
        reader->failing = false;
        // The same column object is used again without reopening, so an error it had kept would
        // show here.
        EXPECT_EQ(json_of(await(col.request_range(0, 5, {}, nullptr))), t.rows);
        std::string each = "[";
        for (std::int64_t i = 0; i < 5; ++i) {
            each += (i == 0 ? "" : ",") + json_of(await(col.request_sample(i, {})));
        }
        EXPECT_EQ(each + "]", t.rows);
    }
}

// Runs every TEST_P above on both stores, with store_name supplying the suffix of each test's
// name.
INSTANTIATE_TEST_SUITE_P(stores, column_container, ::testing::Values(store_kind::local_files, store_kind::memory),
                         store_name);

} // namespace
