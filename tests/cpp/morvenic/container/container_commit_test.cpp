// Commits of writable containers through a commit log on local files.
#include "morvenic/container_fixture.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/log/listing.hpp"
#include "support/gated_writer.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::failure_text;
using morvenic_test::int_column;
using morvenic_test::ints;
using morvenic_test::row_ids_of;
using morvenic_test::text;
using morvenic_test::texts;

// Refuses, when told to, every write under the commit log's directory:
// the records, written exclusively, as well as the other objects.
class log_refusing_writer final : public test_support::gated_writer {
public:
    // The base gets in_log as its path filter, the same test that write_exclusive applies below,
    // so one notion of a log path decides for both kinds of write.
    explicit log_refusing_writer(std::shared_ptr<storage::writer> inner)
        : gated_writer(std::move(inner), [](const std::string& path) { return in_log(path); })
    {
    }

    // Checks the gate itself before delegating to the base. A refusal is counted and delivered
    // through the returned promise instead of being thrown, so the commit code meets it where it
    // would meet a real storage failure.
    async::promise<storage::resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override
    {
        if (refuse && in_log(path)) {
            ++refused;
            return async::make_error_promise<storage::resource_meta>(
                std::make_exception_ptr(std::runtime_error("write refused by the test")));
        }
        return gated_writer::write_exclusive(path, std::move(data));
    }

private:
    // With a start position of 0, rfind tries only the beginning of the path, which makes this a
    // starts-with test: "_morvenic_log/x" matches, "data/_morvenic_log/x" does not.
    static bool in_log(const std::string& path) { return path.rfind("_morvenic_log/", 0) == 0; }
};

class container_commit : public morvenic_test::container_test {
protected:
    // Column creation and rows go into one transaction, so a test that starts here finds exactly
    // one commit file. The returned container stays open and can be changed further.
    std::shared_ptr<morvenic::data_container> committed_rows(std::initializer_list<std::int64_t> values)
    {
        auto c = open();
        c->create_column("a", int_column());
        await(c->append_rows({{"a", ints(values)}}));
        await(c->create_transaction(std::string("rows")));
        return c;
    }

    // Lists the files from storage through the reader, so the count shows what was really written
    // and not what a container holds in memory.
    std::vector<morvlog::commit_file> commit_files()
    {
        return await(morvlog::list_commit_files(writer_->get_reader(), "b1"));
    }
};

TEST_F(container_commit, committed_rows_come_back_in_a_fresh_container)
{
    auto c = committed_rows({10, 11, 12});
    EXPECT_FALSE(c->has_uncommitted_changes());
    EXPECT_EQ(row_ids_of(*c).current_segment(), 0u);
    EXPECT_EQ(rows_of(*c, "a"), "[10,11,12]");
    EXPECT_EQ(commit_files().size(), 1u);

    // The fresh container never saw the appended values, so equal rows and an equal row id at
    // position 2 have to come from what the commit stored.
    auto fresh = open_fresh();
    EXPECT_EQ(fresh->row_count(), 3u);
    EXPECT_EQ(rows_of(*fresh, "a"), "[10,11,12]");
    EXPECT_EQ(row_ids_of(*fresh).row_id_at(2), row_ids_of(*c).row_id_at(2));
    // The files behind the rows, by name.
    const auto files = fresh->referenced_files();
    ASSERT_EQ(files.size(), 1u);
    // Another starts-with check: finding the prefix at 0 means the file lies under the storage
    // prefix of column "a".
    EXPECT_EQ(files[0].first.rfind(morvenic::column_storage_prefix(fresh->column_id_by_name("a")), 0), 0u);
    EXPECT_GT(files[0].second, 0u);
}

TEST_F(container_commit, updates_and_deletes_of_committed_rows_are_committed)
{
    auto c = committed_rows({0, 1, 2, 3, 4});
    c->delete_row(1);
    // Position 0 is in front of the deleted row, so the delete does not shift it. From [0,1,2,3,4]
    // the delete leaves [0,2,3,4] and the update makes it [7,2,3,4].
    await(c->update_row(0, "a", nd::array(std::int64_t{7})));
    // Only the explicit delete counts here; the updated row must not appear as a pending deletion.
    EXPECT_EQ(c->pending_deletions().size(), 1u);
    await(c->create_transaction());
    EXPECT_TRUE(c->pending_deletions().empty());
    auto fresh = open_fresh();
    EXPECT_EQ(rows_of(*fresh, "a"), "[7,2,3,4]");
}

TEST_F(container_commit, concurrent_commits_both_land_and_row_ids_follow)
{
    committed_rows({0, 1, 2, 3, 4});
    // Both containers are opened before either changes anything, so their positions refer to the
    // same rows [0,1,2,3,4].
    auto first = open_fresh();
    auto second = open_fresh();
    first->delete_row(0);
    await(first->append_rows({{"a", ints({5})}}));
    second->delete_row(4);
    await(second->update_row(2, "a", nd::array(std::int64_t{20})));
    // Both commits are started before either is awaited, so they can overlap. The expected rows
    // are the same whichever lands first.
    auto one = first->create_transaction();
    auto two = second->create_transaction();
    await(std::move(one));
    await(std::move(two));
    auto fresh = open_fresh();
    // The update was aimed at position 2, value 2. Once the first container's delete counts, that
    // row sits at position 1, so the update has to follow the row id: [0,1,2,3,4] loses 0 and 4, 2
    // becomes 20, and 5 is appended.
    EXPECT_EQ(rows_of(*fresh, "a"), "[1,20,3,5]");
}

TEST_F(container_commit, a_failed_commit_gives_everything_back)
{
    auto c = open();
    c->create_column("a", int_column());
    await(c->append_rows({{"a", ints({1, 2})}}));
    refusing_->refuse_datafiles = true;
    EXPECT_EQ(failure_text<std::runtime_error>(c->create_transaction()), "write refused by the test");
    refusing_->refuse_datafiles = false;
    EXPECT_TRUE(c->has_uncommitted_changes());
    // The failed attempt must neither lose nor double the pending work: the count is 1 and both
    // rows stay readable.
    EXPECT_EQ(c->pending_operation_count(), 1u);
    EXPECT_EQ(rows_of(*c, "a"), "[1,2]");
    await(c->append_rows({{"a", ints({3})}}));
    await(c->create_transaction());
    // A leftover of the failed attempt would show here as repeated rows, such as [1,2,1,2,3].
    EXPECT_EQ(rows_of(*open_fresh(), "a"), "[1,2,3]");
}

TEST_F(container_commit, a_commit_whose_record_is_refused_gives_back_its_closed_block)
{
    // The datafiles land and the column closes its block before the log
    // refuses the record: the block, its rows and the taken operations come
    // back, and the next commit records every row once.
    auto log_gate = std::make_shared<log_refusing_writer>(writer_);
    // Built directly instead of through open(), because the container's log has to write through
    // the gate. commit_files() still reads through writer_.
    auto c = await(morvenic::data_container::create(branch_, std::make_shared<morvlog::morvlog>(log_gate)));
    c->create_column("a", int_column());
    await(c->append_rows({{"a", ints({1, 2})}}));
    const auto files_before = commit_files().size();
    // Raised only after the container is created and filled, so the transaction below is what
    // meets the refusal.
    log_gate->refuse = true;
    EXPECT_EQ(failure_text<std::runtime_error>(c->create_transaction()), "write refused by the test");
    log_gate->refuse = false;
    EXPECT_EQ(commit_files().size(), files_before);
    EXPECT_TRUE(c->has_uncommitted_changes());
    EXPECT_EQ(rows_of(*c, "a"), "[1,2]");
    await(c->append_rows({{"a", ints({3})}}));
    EXPECT_EQ(rows_of(*c, "a"), "[1,2,3]");
    await(c->create_transaction());
    EXPECT_FALSE(c->has_uncommitted_changes());
    EXPECT_EQ(rows_of(*open_fresh(), "a"), "[1,2,3]");
}

TEST_F(container_commit, duplicates_in_a_unique_column_fail_the_commit)
{
    auto c = open();
    c->create_column("t", morvenic_core::type::make_text());
    // The index is in place before the rows arrive. The append below still succeeds with "x"
    // twice, since uniqueness is checked at commit.
    c->get_column(0)->create_index(
        {morvenic_core::morvenic_index_type::unique, morvenic_core::index_category::unique_index});
    await(c->append_rows({{"t", texts({"x", "y", "x"})}}));
    EXPECT_EQ(failure_text<morvenic::uniqueness_violation_exception>(c->create_transaction()),
              "Uniqueness constraint violated for column 't': duplicate value 'x'");
    EXPECT_TRUE(commit_files().empty());
    // The rows are still there; without the duplicate the commit lands.
    c->delete_row(2);
    // Deleting position 2 removed the second "x". This commit also has to carry the column
    // creation, as the failed one wrote no file.
    await(c->create_transaction());
    EXPECT_EQ(rows_of(*open_fresh(), "t"), R"(["x","y"])");
}

TEST_F(container_commit, a_value_committed_meanwhile_fails_the_later_commit)
{
    auto c = open();
    c->create_column("t", morvenic_core::type::make_text());
    c->get_column(0)->create_index(
        {morvenic_core::morvenic_index_type::unique, morvenic_core::index_category::unique_index});
    // Commits the empty column with its index first, so both containers opened next know the same
    // unique column.
    await(c->create_transaction());
    auto first = open_fresh();
    auto second = open_fresh();
    await(first->append_rows({{"t", texts({"a"})}}));
    // Neither container holds a duplicate of its own; the clash exists only between the two
    // commits.
    await(second->append_rows({{"t", texts({"a"})}}));
    await(first->create_transaction());
    EXPECT_EQ(failure_text<morvenic::uniqueness_violation_exception>(second->create_transaction()),
              "Uniqueness constraint violated for column 't': duplicate value 'a'");
}

TEST_F(container_commit, light_compaction_of_an_empty_run_compacts_nothing)
{
    auto c = committed_rows({1});
    const auto compact = c->make_compactor();
    const auto snapshot = c->snapshot();
    std::vector<std::shared_ptr<morvlog::commit>> run;
    // With no commits in the run there is nothing to merge, and the compactor answers with a null
    // result instead of an error.
    EXPECT_EQ(await(compact(snapshot, run)), nullptr);
}

TEST_F(container_commit, commits_of_old_releases_are_replayed_in_repaired_order)
{
    committed_rows({4, 5});
    const auto files = commit_files();
    ASSERT_EQ(files.size(), 1u);
    const auto path = files[0].path;
    const auto stored = await(writer_->get_reader()->get(path, storage::whole_object, {}));
    auto lines = morvlog::split_commit_lines(path, morvlog::decode_stored_commit(path, stored));
    // Written by an old release: the block before the column it belongs to.
    std::string rewritten = "{\"commit\":{\"release\":\"4.1.0\",\"clientTimestamp\":1}}\n";
    ASSERT_EQ(lines.size(), 3u);
    rewritten += lines[2].dump() + "\n" + lines[1].dump() + "\n";
    // Cuts the path at ".jsonl" so that whatever follows it is dropped; the encoder then returns
    // the path to store under together with the bytes.
    const auto encoded = morvlog::encode_stored_commit(path.substr(0, path.find(".jsonl")) + ".jsonl", rewritten);
    // Removed before the new file is put: if both paths are equal, the other order would delete
    // the rewritten commit.
    await(writer_->remove(path));
    await(writer_->put(encoded.path, encoded.bytes));
    EXPECT_EQ(rows_of(*open_fresh(), "a"), "[4,5]");
}

} // namespace
