// Merging a branch, reverting a branch and rebuilding a branch through the
// writable dataset, on local files and in memory.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "async/main_queue.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/transfer/wal_publish.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/listing.hpp"
#include "nd/values/json_conversion.hpp"
#include "support/temp_dir.hpp"

namespace {

using api_test::await;
using api_test::failure_text;
using api_test::ints;
using api_test::thrown_text;

// Folder of the dataset-level log. The commits of data branches lie beside it, under
// _morvenic_log/ and the branch id, which is how the writer below tells the two apart.
constexpr const char* meta_folder = "_morvenic_log/_meta/";

constexpr std::string_view rebuild_marker_suffix = "/.rebuild";

std::exception_ptr refused()
{
    // The tests compare this exact text, so that a refusal made here can't be mistaken for a real
    // storage error.
    return std::make_exception_ptr(std::runtime_error("write refused by the test"));
}

// A writer over another one that refuses the next `refuse_meta_commits`
// commit files of the dataset-level log; with `refuse_markers`, every write
// and removal of a rebuild marker; with `only_branch` set, every commit file
// of a data branch other than that one.
class meta_refusing_writer final : public storage::writer {
public:
    explicit meta_refusing_writer(std::shared_ptr<storage::writer> inner) : inner_(std::move(inner)) {}

    // Each dataset-level commit file lowers this by one and is refused if the value was above zero
    // before. Set to 1, the first write sees 1 and fails, the second sees 0 and passes. The value
    // then runs below zero, which refuses nothing, until a test sets it again.
    std::atomic<int> refuse_meta_commits{0};
    std::atomic<bool> refuse_markers{false};
    // Set before the call under test, read by the writes it makes.
    std::string only_branch;

    std::shared_ptr<storage::reader> get_reader() override { return inner_->get_reader(); }
    async::promise<storage::resource_meta> put(const std::string& path, base::read_buffer data) override
    {
        if (refuse_markers && path.ends_with(rebuild_marker_suffix)) {
            return async::make_error_promise<storage::resource_meta>(refused());
        }
        return inner_->put(path, std::move(data));
    }
    // The subpath writer comes straight from the inner one, so refusals apply only to paths
    // written through this object itself.
    std::shared_ptr<storage::writer> subpath(const std::string& path) override { return inner_->subpath(path); }
    async::promise<bool> remove(const std::string& path) override
    {
        if (refuse_markers && path.ends_with(rebuild_marker_suffix)) {
            return async::make_error_promise<bool>(refused());
        }
        return inner_->remove(path);
    }
    async::promise<bool> remove_prefix(const std::string& path) override { return inner_->remove_prefix(path); }
    async::promise<storage::resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override
    {
        // The counter comes last in the condition, so that only commit files of the dataset-level
        // log use it up.
        if (path.starts_with(meta_folder) && morvlog::is_commit_file_name(path) &&
            refuse_meta_commits.fetch_sub(1) > 0) {
            return async::make_error_promise<storage::resource_meta>(refused());
        }
        // Commits of the dataset-level log still pass, so a test can block a new branch's data
        // without blocking changes to the table of branches.
        if (!only_branch.empty() && !path.starts_with(meta_folder) && morvlog::is_commit_file_name(path) &&
            !path.starts_with("_morvenic_log/" + only_branch + "/")) {
            return async::make_error_promise<storage::resource_meta>(refused());
        }
        return inner_->write_exclusive(path, std::move(data));
    }
    async::promise<storage::resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                          const std::string& etag) override
    {
        return inner_->write_if_match(path, std::move(data), etag);
    }
    async::promise<bool> remove_if_match(const std::string& path, const std::string& etag) override
    {
        return inner_->remove_if_match(path, etag);
    }
    storage::settings_map options() const override { return inner_->options(); }
    std::string url() const override { return inner_->url(); }
    async::promise<void> ensure_fresh_credentials() override { return inner_->ensure_fresh_credentials(); }

private:
    std::shared_ptr<storage::writer> inner_;
};

enum class location { memory, local };

// Runs each test in memory and on local files. The fixture's facades share one dataset object and
// one refusing writer. Tests that loop over cases call TearDown and SetUp themselves to get a
// fresh location for each case, so both must bear being run repeatedly on one fixture object.
class versions_test : public ::testing::TestWithParam<location> {
protected:
    void SetUp() override
    {
        async::set_current_main_queue(async::main_queue());
        // The counter keeps local folders apart when SetUp runs again within one test: merge-1,
        // then merge-2, in the same temporary directory.
        const auto url = GetParam() == location::memory ? api_test::fresh_memory_location("merge")
                                                        : dir_.root() + "merge-" + std::to_string(++opened_);
        writer_ = std::make_shared<meta_refusing_writer>(storage::create_writer(url, {}));
        ds_ = await(morvenic::dataset::create(writer_));
        main_ = facade_on("main");
        main_->add_column("a", api_test::int_column());
        await(main_->append_rows({{"a", ints({1, 2, 3})}}));
        // Each test starts from here: one column, the rows [1,2,3] and a single commit with number
        // 1 that holds both. The commit numbers and rows expected further down build on it.
        await(main_->commit(std::string("three rows")));
    }
    void TearDown() override
    {
        // Facades go before the dataset they were made from, and the queue is put back after all
        // of them.
        dev_.reset();
        main_.reset();
        ds_.reset();
        async::set_current_main_queue(previous_main_);
    }

    // Opens another handle over the shared dataset object; separate_facade below makes one that
    // shares nothing but the storage.
    std::shared_ptr<morvenic_api::dataset> facade_on(const std::string& branch)
    {
        auto c = await(morvenic::dataset::open_branch_container(ds_, branch));
        return morvenic_api::dataset::make(ds_, std::move(c), api_test::plain_delete());
    }

    void open_dev()
    {
        // The new branch starts from what main holds at this moment, so changes meant to be on
        // main only must come after this call.
        await(main_->create_branch("dev"));
        dev_ = facade_on("dev");
    }

    static std::string values(const std::shared_ptr<morvenic_api::dataset>& f)
    {
        // Reads the whole first column, so the branch must have at least one column. The result is
        // compact JSON such as [1,2,3].
        const auto rows = f->size();
        return nd::to_json(await(f->get_column(0)->request_range(0, rows, {}, nullptr))).dump();
    }

    // The branch as a new writer of the location reads it.
    std::string reopened_values(const std::string& branch)
    {
        // Opens the log anew instead of using ds_, so the result shows what was stored and not
        // what the live handles remember.
        auto ds = await(morvenic::dataset::open_log(writer_));
        auto c = await(morvenic::dataset::open_branch_container(ds, branch));
        return values(morvenic_api::dataset::make(ds, std::move(c), api_test::plain_delete()));
    }

    // The head version of the branch as a new writer of the location reads it.
    std::string reopened_head(const std::string& branch)
    {
        auto ds = await(morvenic::dataset::open_log(writer_));
        return await(morvenic::dataset::open_branch_container(ds, branch))->snapshot()->version;
    }

    // The newest commit file of the branch: its name and its header's message.
    std::pair<std::string, std::string> newest_stored(const std::string& branch_id)
    {
        const auto files = await(morvlog::list_commit_files(writer_->get_reader(), branch_id));
        // Takes the last listed file as the newest, and needs a branch with at least one commit
        // file.
        const auto& path = files.back().path;
        const auto plain = morvlog::decode_stored_commit(path, await(writer_->get_reader()->get(path, {}, {})));
        // The decoded commit is a series of JSON lines, of which the first is the header.
        const auto header = icm::json::parse(plain.substr(0, plain.find('\n')));
        return {std::string(files.back().file_name()), std::string(header["commit"]["message"].get_string())};
    }

    // The message of the newest commit of the facade's branch itself (the
    // snapshot also holds the commits that merges brought in).
    static std::string last_message(const std::shared_ptr<morvenic_api::dataset>& f)
    {
        const auto s = f->container()->snapshot();
        // The raw log holds the branch's own commits. Its last stem then picks the matching commit
        // out of the visible ones.
        const auto own = s->raw->commits.back()->stem;
        for (const auto& c : s->commits) {
            if (c->stem == own) {
                return c->message.value_or("");
            }
        }
        // Differs from the empty string returned for a commit without a message, so a failed
        // comparison tells the two apart.
        return "(not visible)";
    }

    test_support::temp_dir dir_;
    int opened_ = 0;
    std::shared_ptr<meta_refusing_writer> writer_;
    std::shared_ptr<morvenic::dataset> ds_;
    std::shared_ptr<morvenic_api::dataset> main_;
    std::shared_ptr<morvenic_api::dataset> dev_;
    // Read when the fixture is constructed, before the first SetUp replaces the queue, so repeated
    // SetUp calls can't overwrite the value to restore.
    async::queue previous_main_ = async::current_main_queue();
};

TEST_P(versions_test, a_merge_brings_the_source_branch_changes_into_the_current_branch)
{
    struct row {
        const char* name;
        // Changes on dev, then on main, before the merge.
        std::function<void(morvenic_api::dataset&)> on_dev;
        std::function<void(morvenic_api::dataset&)> on_main;
        const char* merged;
    };
    const std::vector<row> rows = {
        {"appends",
         [](auto& d) {
             await(d.append_rows({{"a", ints({4, 5})}}));
         },
         [](auto&) {}, "[1,2,3,4,5]"},
        {"update and delete",
         [](auto& d) {
             // From [1,2,3], row 0 becomes 10 and row 2 goes, which leaves [10,2].
             await(d.update_row(0, "a", nd::array(std::int64_t{10})));
             d.delete_row(2);
         },
         [](auto&) {}, "[10,2]"},
        // Both sides change rows: the source's commits follow the current
        // branch's own at the merge commit.
        {"both sides",
         [](auto& d) {
             // Dev reads [1,20,3,7] and main [100,2,3] before the merge. The changes touch
             // different rows, so all of them survive in [100,20,3,7].
             await(d.update_row(1, "a", nd::array(std::int64_t{20})));
             await(d.append_rows({{"a", ints({7})}}));
         },
         [](auto& m) { await(m.update_row(0, "a", nd::array(std::int64_t{100}))); }, "[100,20,3,7]"},
        {"the same row on both sides", [](auto& d) { await(d.update_row(1, "a", nd::array(std::int64_t{20}))); },
         [](auto& m) { await(m.update_row(1, "a", nd::array(std::int64_t{200}))); }, "[1,20,3]"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Discards the location of the case before; the first pass also drops the one GoogleTest
        // has just set up.
        TearDown();
        SetUp();
        open_dev();
        r.on_dev(*dev_);
        await(dev_->commit(std::string("dev changes")));
        // Left uncommitted on purpose: the merge has to store main's pending changes as well,
        // which the reopened values confirm.
        r.on_main(*main_);
        await(main_->merge("dev", std::nullopt, std::nullopt));
        EXPECT_EQ(values(main_), r.merged);
        // No message was given, so the merge makes one from the source branch's name.
        EXPECT_EQ(last_message(main_), "Merged branch dev");
        EXPECT_EQ(reopened_values("main"), r.merged);
        // The source branch itself is unchanged by the merge.
        EXPECT_EQ(reopened_values("dev"), values(dev_));
    }
}

TEST_P(versions_test, a_merge_at_a_source_version_takes_that_version_only)
{
    open_dev();
    await(dev_->append_rows({{"a", ints({4})}}));
    await(dev_->commit(std::nullopt));
    // The version of dev that holds row 4 but not yet row 5, read back from storage.
    const auto first = reopened_head("dev");
    await(dev_->append_rows({{"a", ints({5})}}));
    await(dev_->commit(std::nullopt));

    // Dev's head already has row 5, so taking the head instead of the given version would give
    // [1,2,3,4,5].
    await(main_->merge("dev", first, std::string("first part")));
    EXPECT_EQ(values(main_), "[1,2,3,4]");
    EXPECT_EQ(last_message(main_), "first part");
    // Later commits of main and a second merge go on from there.
    await(main_->append_rows({{"a", ints({9})}}));
    await(main_->commit(std::nullopt));
    await(main_->merge("dev", std::nullopt, std::nullopt));
    // The second merge brings only what the first left out: row 5 comes after main's own 9, and
    // row 4 is not added twice.
    EXPECT_EQ(values(main_), "[1,2,3,4,9,5]");
    EXPECT_EQ(reopened_values("main"), "[1,2,3,4,9,5]");
}

TEST_P(versions_test, a_refused_merge_commits_nothing)
{
    open_dev();
    // A staged row that a merge would commit. Head and pending state are compared at the end to
    // show that no refusal stored or dropped it.
    await(main_->append_rows({{"a", ints({8})}}));
    const auto head = main_->container()->snapshot()->version;
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { (void)main_->merge("main", std::nullopt, std::nullopt); }),
              "Cannot merge the branch into itself");
    EXPECT_EQ(thrown_text<morvenic::branch_not_found_exception>(
                  [&] { (void)main_->merge("nope", std::nullopt, std::nullopt); }),
              "The branch nope does not exist");
    // The two refusals above are thrown by the call; a missing source version is found only later
    // and arrives through the promise.
    EXPECT_EQ(failure_text<morvlog::version_not_found_exception>(
                  main_->merge("dev", std::string("0000000009c00000000"), std::nullopt)),
              "The version 0000000009c00000000 does not exist");
    EXPECT_EQ(main_->container()->snapshot()->version, head);
    EXPECT_TRUE(main_->has_pending_changes());
}

// The merge commit and the merge record are two commits. When the record
// cannot be written the merge fails, the branch reads as before, and merging
// again completes the merge.
TEST_P(versions_test, a_merge_whose_record_fails_is_completed_by_merging_again)
{
    open_dev();
    await(dev_->append_rows({{"a", ints({4})}}));
    await(dev_->commit(std::nullopt));

    // Only the dataset-level log refuses, and only once. The merge commit on main is therefore
    // written, and it is the record of the merge that fails.
    writer_->refuse_meta_commits = 1;
    EXPECT_EQ(failure_text<std::runtime_error>(main_->merge("dev", std::nullopt, std::nullopt)),
              "write refused by the test");
    // A merge commit without its record has no effect on what is read, neither in this handle nor
    // after reopening.
    EXPECT_EQ(values(main_), "[1,2,3]");
    EXPECT_EQ(reopened_values("main"), "[1,2,3]");

    // The single refusal is used up, so this record is stored and row 4 appears once.
    await(main_->merge("dev", std::nullopt, std::nullopt));
    EXPECT_EQ(values(main_), "[1,2,3,4]");
    EXPECT_EQ(reopened_values("main"), "[1,2,3,4]");
}

TEST_P(versions_test, a_revert_reads_as_the_earlier_version_and_later_commits_go_on_from_it)
{
    // Version of commit 1, the state [1,2,3] to come back to.
    const auto kept = main_->version();
    await(main_->append_rows({{"a", ints({4})}}));
    await(main_->commit(std::nullopt));
    await(main_->update_row(0, "a", nd::array(std::int64_t{10})));
    main_->delete_row(1);
    await(main_->commit(std::nullopt));
    // Commit 2 made it [1,2,3,4]; commit 3 set row 0 to 10 and removed row 1.
    ASSERT_EQ(values(main_), "[10,3,4]");

    await(main_->revert_to("main", kept, std::nullopt));
    // The revert is a new commit and removes nothing. It is commit 4, and the number after the w
    // is the commit it goes back to, 1. The default message names the first and last commit
    // undone, 2 and 3.
    EXPECT_EQ(newest_stored(main_->container()->branch()->id()),
              std::make_pair(std::string("0000000004w00000001.jsonl"),
                             std::string("Revert commits from 0000000002m00000000 to 0000000003m00000000")));
    EXPECT_EQ(values(main_), "[1,2,3]");
    EXPECT_EQ(reopened_values("main"), "[1,2,3]");

    await(main_->append_rows({{"a", ints({5})}}));
    await(main_->commit(std::nullopt));
    EXPECT_EQ(values(main_), "[1,2,3,5]");
    EXPECT_EQ(reopened_values("main"), "[1,2,3,5]");

    // Back to before the first commit: no rows and no column.
    await(main_->revert_to("main", "0000000000", std::string("empty again")));
    EXPECT_EQ(main_->size(), 0);
    // The column came with commit 1, so going back to 0 takes it away along with the rows.
    EXPECT_EQ(main_->columns_count(), 0);
    // Commit 5 appended a row after the first revert, so this one is number 6 with target 0.
    EXPECT_EQ(newest_stored(main_->container()->branch()->id()),
              std::make_pair(std::string("0000000006w00000000.jsonl"), std::string("empty again")));
}

TEST_P(versions_test, a_refused_revert_writes_nothing)
{
    const auto head = main_->container()->snapshot()->version;
    struct row {
        const char* version;
        const char* error;
    };
    // Ids that are malformed or out of range are refused by the call itself, before a promise
    // exists.
    const std::vector<row> rows = {
        {"x000000001", "Invalid commit id"},
        {"9999999999", "Invalid commit id"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.version);
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { (void)main_->revert_to("main", r.version, std::nullopt); }),
                  r.error);
    }
    // A valid version with no commit above it is refused through the promise: main stands at
    // commit 1 and the target is 1 as well.
    EXPECT_EQ(failure_text<morvlog::exception>(main_->revert_to("main", head, std::nullopt)),
              "revert_branch: nothing to revert above target base 1; target is already the live head");
    EXPECT_EQ(
        thrown_text<morvenic::branch_not_found_exception>([&] { (void)main_->revert_to("nope", head, std::nullopt); }),
        "The branch nope does not exist");
    EXPECT_EQ(reopened_values("main"), "[1,2,3]");
}

TEST_P(versions_test, a_rebuilt_branch_holds_the_same_rows_under_a_new_id)
{
    struct row {
        std::int64_t extra_rows;
        std::size_t commits;
    };
    // 0 rows: the schema commit only; 1001 rows: two batches.
    for (const row r : {row{-3, 1}, row{998, 2}}) {
        SCOPED_TRACE(r.extra_rows);
        TearDown();
        SetUp();
        if (r.extra_rows < 0) {
            // A negative count means removing the three rows of SetUp, which leaves a column
            // without rows.
            main_->delete_rows(0, 3);
        } else {
            icm::vector<std::int64_t> more(static_cast<std::size_t>(r.extra_rows));
            for (std::size_t i = 0; i < more.size(); ++i) {
                // Goes on from the existing 1, 2, 3: the first added value is 4 and the last 997 +
                // 4 = 1001, so a lost or misplaced row at a batch boundary shows in the
                // comparison.
                more[i] = static_cast<std::int64_t>(i) + 4;
            }
            await(main_->append_rows({{"a", nd::impl::make_vector_array_with_shape<std::int64_t>(
                                                std::move(more), icm::shape{r.extra_rows})}}));
        }
        await(main_->commit(std::nullopt));
        const auto before = values(main_);
        // Taken before the rebuild, because the handle moves to the new id with it.
        const auto old_id = main_->container()->branch()->id();

        await(main_->rebuild("main"));

        auto ds = await(morvenic::dataset::open_log(writer_));
        const auto rebuilt = ds->branches()->live;
        // Fatal, since the next line dereferences the first entry. A rebuilt branch replaces the
        // old one in the table, so there must still be exactly one.
        ASSERT_EQ(rebuilt.size(), 1u);
        const auto& [new_id, record] = *rebuilt.begin();
        EXPECT_NE(new_id, old_id);
        EXPECT_EQ(new_id.size(), 32u);
        EXPECT_EQ(record->name(), "main");
        EXPECT_EQ(reopened_values("main"), before);
        const auto listed = await(morvlog::list_commit_files(writer_->get_reader(), new_id));
        // Counts the files of the new id only; they depend on the rows that are left and not on
        // how many commits the old id had.
        EXPECT_EQ(listed.size(), r.commits);
        // The old id's commits stay where they were.
        EXPECT_FALSE(await(morvlog::list_commit_files(writer_->get_reader(), old_id)).empty());
    }
}

TEST_P(versions_test, a_rebuild_folds_staged_rows_and_removes_its_marker_whatever_happens)
{
    struct rebuild_case {
        const char* name;
        bool refuse_markers;
        bool refuse_new_branch;
        // Whether the branch name moves to a new id.
        bool switched;
    };
    const std::vector<rebuild_case> cases = {
        {"plain", false, false, true},
        // Marker writes and removals are best effort.
        {"marker refused by the storage", true, false, true},
        // A failure after the marker leaves the old id and no marker; the
        // staged rows stay folded into the old id.
        {"new branch's commits refused", false, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        main_->set_wal_read_enabled(true);
        // Stages three rows in two entries beside the commit log; the rebuild has to turn both
        // into commits.
        await(morvenic_api::publish_wal_insert(main_->container(), {{"a", ints({7, 8})}}, std::string()));
        await(morvenic_api::publish_wal_insert(main_->container(), {{"a", ints({9})}}, std::string()));
        const auto old_id = main_->container()->branch()->id();
        writer_->refuse_markers = k.refuse_markers;
        if (k.refuse_new_branch) {
            // Commits to the old id still pass, so folding succeeds, and the first commit of the
            // new id is what fails.
            writer_->only_branch = old_id;
        }

        auto rebuilt = main_->rebuild("main");
        if (k.switched) {
            await(std::move(rebuilt));
        } else {
            EXPECT_EQ(failure_text<std::runtime_error>(std::move(rebuilt)), "write refused by the test");
        }
        // The checks below write to the same location, so the refusals have to end first.
        writer_->refuse_markers = false;
        writer_->only_branch.clear();

        auto ds = await(morvenic::dataset::open_log(writer_));
        // Main is the only live branch here, so the first entry is the one to look at.
        const auto now_id = ds->branches()->live.begin()->first;
        EXPECT_EQ(now_id != old_id, k.switched);
        if (!k.switched) {
            // The failed rebuild has opened the old id's commits again: the
            // next commit lands at once.
            const auto started = std::chrono::steady_clock::now();
            // A new handle without staged reads switched on: rows 7, 8 and 9 appear in it only
            // because they were folded into commits.
            auto plain = facade_on("main");
            await(plain->append_rows({{"a", ints({10})}}));
            await(plain->commit(std::string("after the failed rebuild")));
            // The limit is far above what one small commit takes; a commit held up by a leftover
            // marker would exceed it.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
            EXPECT_EQ(reopened_values("main"), "[1,2,3,7,8,9,10]");
        } else {
            EXPECT_EQ(reopened_values("main"), "[1,2,3,7,8,9]");
        }
        // Nothing is left in the branch's folder: neither the folded entries
        // nor the marker (which the refusing storage never stored).
        const auto left = await(writer_->get_reader()->list("_morvenic_wal/main/"));
        std::vector<std::string> names;
        for (const auto& meta : left) {
            names.push_back(meta.path);
        }
        // Compares names instead of a count, so that a failure tells which file was left.
        EXPECT_EQ(names, std::vector<std::string>{});
    }
}

TEST_P(versions_test, a_branch_with_a_parent_is_not_rebuilt)
{
    // Dev was branched off main and so has a parent. Both refusals are thrown by the call, before
    // a promise is returned.
    open_dev();
    EXPECT_EQ(thrown_text<morvlog::branch_has_parent_exception>([&] { (void)main_->rebuild("dev"); }),
              "Branch 'dev' has a parent and cannot be swapped");
    EXPECT_EQ(thrown_text<morvenic::branch_not_found_exception>([&] { (void)main_->rebuild("nope"); }),
              "The branch nope does not exist");
}

// A writable handle of the branch over its own dataset object, as another
// open of the location makes it.
std::shared_ptr<morvenic_api::dataset> separate_facade(const std::shared_ptr<storage::writer>& writer,
                                                       const std::string& branch)
{
    // Opens its own dataset object, so it learns of changes made through other handles from
    // storage and not through shared memory.
    auto ds = await(morvenic::dataset::open_log(writer));
    auto c = await(morvenic::dataset::open_branch_container(ds, branch));
    return morvenic_api::dataset::make(std::move(ds), std::move(c), api_test::plain_delete());
}

TEST_P(versions_test, every_handle_follows_a_rebuilt_branch_and_no_commit_lands_on_the_old_id)
{
    const auto old_id = main_->container()->branch()->id();
    // Both handles are opened before the rebuild and so still hold the old id when the branch
    // moves. One refreshes before it commits, the other doesn't.
    auto other = separate_facade(writer_, "main");
    auto stale = separate_facade(writer_, "main");
    // Compared again at the end: no handle may have added a commit to the old id.
    const auto old_commits = await(morvlog::list_commit_files(writer_->get_reader(), old_id)).size();

    await(main_->rebuild("main"));
    const auto new_id = await(morvenic::dataset::open_log(writer_))->branches()->live.begin()->first;
    ASSERT_NE(new_id, old_id);

    // The rebuilding handle has followed at once.
    EXPECT_EQ(main_->container()->branch()->id(), new_id);
    await(main_->append_rows({{"a", ints({4})}}));
    await(main_->commit(std::string("after the rebuild")));

    // Another handle follows on its refresh.
    EXPECT_TRUE(await(other->refresh()));
    EXPECT_EQ(other->container()->branch()->id(), new_id);
    await(other->append_rows({{"a", ints({5})}}));
    await(other->commit(std::nullopt));

    // A handle that commits without a refresh is refused before it claims an
    // id, keeps its changes, and follows on a rollback.
    await(stale->append_rows({{"a", ints({6})}}));
    EXPECT_EQ(failure_text<morvlog::branch_identity_changed_exception>(stale->commit(std::nullopt)),
              "Branch 'main' identity changed (now id '" + new_id + "'); handle must re-open");
    EXPECT_TRUE(stale->has_pending_changes());
    // The rollback drops the staged 6, which is why it is appended again below and appears once in
    // the final rows.
    await(stale->rollback());
    EXPECT_EQ(stale->container()->branch()->id(), new_id);
    await(stale->append_rows({{"a", ints({6})}}));
    await(stale->commit(std::nullopt));

    // The stale handle was opened before rows 4 and 5 existed, yet its row lands after them
    // without replacing either.
    EXPECT_EQ(reopened_values("main"), "[1,2,3,4,5,6]");
    EXPECT_EQ(await(morvlog::list_commit_files(writer_->get_reader(), old_id)).size(), old_commits);
}

TEST_P(versions_test, a_refresh_after_another_handle_deleted_the_branch_fails_every_time)
{
    // Repeated: the deletion check must not race with the view's replay.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Each round uses a new name, so a branch deleted earlier can't affect it.
        const auto name = "dev" + std::to_string(round);
        await(main_->create_branch(name));
        // Opened while the branch still exists, and over a separate dataset object, so only its
        // own refresh can tell it of the deletion.
        auto holder = separate_facade(writer_, name);
        auto deleter = separate_facade(writer_, "main");
        // The inner await fetches the branch, the outer one waits until its removal is done.
        await(await(deleter->branches()->get(name)).remove());
        // The second refresh must fail just like the first; the error is not reported once and
        // then forgotten.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(failure_text<morvlog::branch_deleted_exception>(holder->refresh()),
                      "Branch '" + name + "' has been deleted");
        }
    }
}

// How often `text` appears in the dataset-level commit files of one commit
// each (range files, which repeat what they stand for, left out).
std::size_t meta_commit_mentions(const std::shared_ptr<storage::writer>& writer, const std::string& text)
{
    std::size_t found = 0;
    for (const auto& f : await(morvlog::impl::list_folder_commit_files(writer->get_reader(), meta_folder))) {
        // Only files of kind c and m are counted. A range file repeats operations that are stored
        // elsewhere, and would make one that was written once look doubled.
        if (f.kind() != 'c' && f.kind() != 'm') {
            continue;
        }
        const auto plain = morvlog::decode_stored_commit(f.path, await(writer->get_reader()->get(f.path, {}, {})));
        for (auto at = plain.find(text); at != std::string::npos; at = plain.find(text, at + 1)) {
            ++found;
        }
    }
    return found;
}

TEST_P(versions_test, concurrent_dataset_level_commits_write_each_operation_once)
{
    constexpr int writers = 4;
    constexpr int rounds = 6;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r) {
                // All threads share ds_ and its pending operations, so the test doesn't expect a
                // certain commit to carry a certain key. It checks each key by itself afterwards.
                ds_->set_metadata("key-" + std::to_string(w) + "-" + std::to_string(r), ints({r}));
                await(ds_->commit(std::nullopt));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Once the last commit has finished, no operation may be left behind by commits that
    // overlapped.
    EXPECT_EQ(ds_->pending_operation_count(), 0u);

    // A failed commit keeps what it claimed for the next one.
    writer_->refuse_meta_commits = 1;
    ds_->set_metadata("kept", ints({7}));
    EXPECT_EQ(failure_text<std::runtime_error>(ds_->commit(std::nullopt)), "write refused by the test");
    // The refused commit must put its operation back, otherwise "kept" would be lost without a
    // further error.
    EXPECT_EQ(ds_->pending_operation_count(), 1u);
    await(ds_->commit(std::nullopt));
    EXPECT_EQ(ds_->pending_operation_count(), 0u);

    for (int w = 0; w < writers; ++w) {
        for (int r = 0; r < rounds; ++r) {
            // The quotes make the search match the whole key and not a longer one that starts the
            // same way.
            const auto key = "\"key-" + std::to_string(w) + "-" + std::to_string(r) + "\"";
            SCOPED_TRACE(key);
            // 0 would mean that an operation was lost between two commits, 2 that both of them
            // wrote it.
            EXPECT_EQ(meta_commit_mentions(writer_, key), 1u);
        }
    }
    EXPECT_EQ(meta_commit_mentions(writer_, "\"kept\""), 1u);
    const auto reopened = await(morvenic::dataset::open_log(writer_));
    // 4 * 6 keys from the threads plus "kept" make 25.
    EXPECT_EQ(reopened->fields()->metadata.size(), static_cast<std::size_t>(writers * rounds + 1));
}

// Merges into main while another thread appends and commits on main and a
// third commits on the source branch: every committed row ends up in main
// exactly once.
TEST_P(versions_test, merges_racing_commits_on_both_branches_keep_every_row_once)
{
    open_dev();
    constexpr int rounds = 8;
    // This thread and the merger share one handle, so a merge can come between an append and its
    // commit and find the row still pending. The row must be stored once either way.
    std::thread main_writer([&] {
        for (int i = 0; i < rounds; ++i) {
            await(main_->append_rows({{"a", ints({100 + i})}}));
            await(main_->commit(std::nullopt));
        }
    });
    std::thread dev_writer([&] {
        for (int i = 0; i < rounds; ++i) {
            await(dev_->append_rows({{"a", ints({200 + i})}}));
            await(dev_->commit(std::nullopt));
        }
    });
    std::thread merger([&] {
        // Half as many merges as commits, so that a merge may find several new commits on dev, or
        // none.
        for (int i = 0; i < rounds / 2; ++i) {
            await(main_->merge("dev", std::nullopt, std::nullopt));
        }
    });
    main_writer.join();
    dev_writer.join();
    merger.join();
    // Runs after all threads have ended, to bring in whatever dev committed after the last racing
    // merge had read it.
    await(main_->merge("dev", std::nullopt, std::nullopt));

    std::vector<std::int64_t> expected = {1, 2, 3};
    for (int i = 0; i < rounds; ++i) {
        // Main adds 100 to 107 and dev 200 to 207, which with the first three makes 19 distinct
        // values.
        expected.push_back(100 + i);
        expected.push_back(200 + i);
    }
    // The order of rows depends on how the threads interleave, so both sides are sorted. A lost or
    // doubled row still shows.
    std::sort(expected.begin(), expected.end());
    // Checks the live handle as well as the stored state, since either could be wrong alone.
    for (const auto& text : {values(main_), reopened_values("main")}) {
        auto read = icm::json::parse(text).get<std::vector<std::int64_t>>();
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(locations, versions_test, ::testing::Values(location::memory, location::local),
                         [](const auto& info) { return info.param == location::memory ? "memory" : "local"; });

} // namespace
