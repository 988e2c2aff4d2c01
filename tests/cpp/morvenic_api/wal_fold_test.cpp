// Staged rows end to end: the read overlay of the handle that published
// them and of another handle, folding them into committed rows in batches,
// the lease that keeps folders apart, the rebuild marker, and the clean-up
// of the folded entry files.

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/container/integrity_report.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/wal/wal_entry.hpp"
#include "morvenic/wal/wal_fold.hpp"
#include "morvenic/wal/wal_lease.hpp"
#include "morvenic/wal/wal_names.hpp"
#include "morvenic/wal/wal_overlay.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "morvenic_api/transfer/wal_publish.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "nd/values/json_conversion.hpp"
#include "storage/dispatch/writer.hpp"

namespace api_test {
namespace {

using values_map = std::map<std::string, nd::array>;

// One-dimensional double array, used to publish values whose type differs from the integer column.
nd::array floats(std::initializer_list<double> values)
{
    return nd::impl::make_vector_array_with_shape<double>(icm::vector<double>(values),
                                                          icm::shape{static_cast<std::int64_t>(values.size())});
}

class wal_fold : public ::testing::Test {
protected:
    // Every test starts from the two committed rows 100 and 101, which is why the expected column
    // texts begin with them. Reading of staged rows is switched on last, once the handle has
    // nothing uncommitted.
    void SetUp() override
    {
        location_ = fresh_memory_location("wal-fold");
        ds_ = make_facade(location_);
        ds_->add_column("n", int_column());
        await(ds_->commit("columns"));
        await(ds_->append_rows({{"n", ints({100, 101})}}));
        await(ds_->commit("two committed rows"));
        ds_->set_wal_read_enabled(true);
    }

    // A second handle on the same dataset, with its own container.
    std::shared_ptr<morvenic_api::dataset> other_handle(bool wal = true)
    {
        // Opens the log again from the same storage location, so the handle shares stored files
        // with ds_ but no state in memory. The flag is set before the refresh, since the refresh
        // is what picks up the staged entries. With wal false the handle shows committed rows
        // alone, which is how the tests tell folded rows from staged ones.
        auto ds = await(morvenic::dataset::open_log(storage::create_writer(location_, {})));
        auto main = await(morvenic::dataset::open_branch_container(ds, "main"));
        auto handle = morvenic_api::dataset::make(std::move(ds), std::move(main), plain_delete());
        handle->set_wal_read_enabled(wal);
        await(handle->refresh());
        return handle;
    }

    // Returns the sequence number of the new entry within its writer; tests compare it with the
    // watermarks recorded by a fold.
    std::uint64_t publish(morvenic_api::dataset& ds, values_map values, std::string message = {})
    {
        return await(morvenic_api::publish_wal_insert(ds.container(), std::move(values), std::move(message)));
    }

    // The row count and the range read are two separate steps. If another thread refreshes the
    // same handle between them, the range may no longer fit and the read can throw
    // std::out_of_range.
    static std::string column_json(morvenic_api::dataset& ds, const std::string& name)
    {
        const auto c = ds.container();
        const auto n = static_cast<std::int64_t>(c->row_count());
        return nd::to_json(await(c->column_by_id(c->column_id_by_name(name))->request_range(0, n, {}, nullptr))).dump();
    }

    // Lists whatever lies in the branch's WAL directory, not just entries: a rebuild marker or a
    // stray file counts too. An empty result after a fold therefore means that nothing at all was
    // left behind.
    std::vector<std::string> wal_names()
    {
        auto listed = await(ds_->container()->dataset_reader()->list("_morvenic_wal/main"));
        std::vector<std::string> names;
        for (const auto& meta : listed) {
            names.push_back(meta.path.substr(meta.path.rfind('/') + 1));
        }
        return names;
    }

    // Collects the fold operations in commit order, so index 0 is the earliest batch. The pointers
    // are borrowed from the commits, so the handle must stay alive while they are used.
    static std::vector<const morvenic::impl::fold_wal_op*> fold_ops(morvenic_api::dataset& ds)
    {
        std::vector<const morvenic::impl::fold_wal_op*> found;
        const auto snapshot = ds.container()->snapshot();
        for (const auto& c : snapshot->commits) {
            for (const auto& op : c->operations) {
                if (const auto* fold = dynamic_cast<const morvenic::impl::fold_wal_op*>(op.get())) {
                    found.push_back(fold);
                }
            }
        }
        return found;
    }

    // Kept so that other_handle can open the same storage again.
    std::string location_;
    std::shared_ptr<morvenic_api::dataset> ds_;
};

TEST_F(wal_fold, published_rows_are_read_after_the_committed_ones_then_folded_into_them)
{
    publish(*ds_, {{"n", ints({1, 2, 3})}});
    // The values are doubles, but they must read back as the integers 4 and 5 of the column, both
    // from the overlay and after the fold.
    publish(*ds_, {{"n", floats({4.0, 5.0})}});
    EXPECT_EQ(ds_->container()->row_count(), 7u);
    EXPECT_EQ(column_json(*ds_, "n"), "[100,101,1,2,3,4,5]");
    // Index 2 is the first staged row, after the committed rows 0 and 1. Its id is 2^64 - 2^32,
    // far away from the small ids of committed rows.
    EXPECT_EQ(ds_->container()->with_state([&] { return ds_->container()->row_ids().row_id_at(2); }),
              18446744069414584320ull);

    auto reader = other_handle();
    EXPECT_EQ(column_json(*reader, "n"), "[100,101,1,2,3,4,5]");
    EXPECT_TRUE(reader->container()->overlay_installed());

    // Passing true forces the fold, whether or not enough entries have gathered to make one due.
    // The folding handle drops its overlay by itself, while the other handle keeps its own until
    // it refreshes.
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    EXPECT_FALSE(ds_->container()->overlay_installed());
    EXPECT_EQ(column_json(*ds_, "n"), "[100,101,1,2,3,4,5]");
    EXPECT_TRUE(wal_names().empty());

    await(reader->refresh());
    EXPECT_FALSE(reader->container()->overlay_installed());
    EXPECT_EQ(column_json(*reader, "n"), "[100,101,1,2,3,4,5]");
    // This handle ignores staged rows, so seeing all seven values proves that they were really
    // committed.
    auto plain = other_handle(false);
    EXPECT_EQ(column_json(*plain, "n"), "[100,101,1,2,3,4,5]");

    const auto folds = fold_ops(*plain);
    ASSERT_EQ(folds.size(), 1u);
    const auto writer = morvenic::impl::process_wal_writer_id();
    // The watermark is the highest folded sequence for each writer. The two publishes had
    // sequences 0 and 1, and both went into a single commit.
    EXPECT_EQ(folds[0]->watermarks, (std::map<std::uint32_t, std::uint64_t>{{writer, 1}}));
    std::uint64_t folded_rows = 0;
    for (const auto& e : folds[0]->entries) {
        folded_rows += e.count;
    }
    EXPECT_EQ(folded_rows, 5u);
}

TEST_F(wal_fold, rows_of_a_column_the_branch_does_not_have_are_refused_as_an_append_refuses_them)
{
    // The fold could never append them: the publish refuses them, and
    // writes nothing.
    EXPECT_THROW(publish(*ds_, {{"n", ints({1, 2})}, {"zz", ints({7, 7})}}), heimdall::column_does_not_exist);
    EXPECT_TRUE(wal_names().empty());
    publish(*ds_, {{"n", ints({1, 2})}});
    auto reader = other_handle();
    EXPECT_EQ(reader->container()->row_count(), 4u);
    EXPECT_EQ(column_json(*reader, "n"), "[100,101,1,2]");
}

TEST_F(wal_fold, an_entry_of_a_column_added_after_the_folding_handle_read_the_schema_is_folded)
{
    // Opened before column m exists, so its view of the schema is out of date when it is asked to
    // fold an entry that uses m.
    auto stale = other_handle();
    ds_->add_column("m", api_test::int_column());
    await(ds_->commit(std::string("column m")));
    publish(*ds_, {{"n", ints({1})}, {"m", ints({5})}});
    // The folding handle reads the branch again before it refuses anything.
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(stale->container(), true)));
    EXPECT_TRUE(wal_names().empty());
    auto plain = other_handle(false);
    EXPECT_EQ(column_json(*plain, "n"), "[100,101,1]");
    // The two rows committed before m existed read as 0, and the folded row brings its 5.
    EXPECT_EQ(column_json(*plain, "m"), "[0,0,5]");
}

TEST_F(wal_fold, a_corrupt_entry_is_reported_and_set_aside_and_the_branch_goes_on)
{
    publish(*ds_, {{"n", ints({1})}});
    const auto bad = std::string(40, 'x');
    // The name is well formed, so the listing takes the file for an entry and fails on its
    // content. The last two parts are the writer and the sequence that the expected message names.
    const std::string bad_name = "0000000000001_00000007_0.wal";
    await(ds_->container()->dataset_writer()->put("_morvenic_wal/main/" + bad_name,
                                                  base::read_buffer::copy_of(std::span<const std::uint8_t>(
                                                      reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()))));
    const morvenic::impl::integrity_issue expected{morvenic::impl::integrity_issue::error, "damaged_wal_entry",
                                                   "WAL entry 0 of writer 00000007 is damaged; its rows are left out",
                                                   "WAL entry has bad magic"};
    // Returns the codes of all issues, not just the expected one. Comparing the result with a
    // one-element list therefore rules out duplicates and unrelated issues together.
    const auto reported = [&](morvenic_api::dataset& ds) {
        std::vector<std::string> codes;
        for (const auto& issue : ds.container()->integrity_report()) {
            if (issue.code == expected.code) {
                EXPECT_EQ(issue.level, expected.level);
                EXPECT_EQ(issue.message, expected.message);
                EXPECT_EQ(issue.details, expected.details);
            }
            codes.push_back(issue.code);
        }
        return codes;
    };
    // A reader shows the sound entry and reports the damaged one, once
    // however often it refreshes.
    auto reader = other_handle(false);
    reader->set_wal_read_enabled(true);
    await(reader->refresh());
    await(reader->refresh());
    EXPECT_EQ(column_json(*reader, "n"), "[100,101,1]");
    EXPECT_EQ(reported(*reader), std::vector<std::string>{"damaged_wal_entry"});
    // The fold takes the sound entry, sets the damaged one aside under
    // another name that no listing takes for an entry, and commits.
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    EXPECT_EQ(column_json(*ds_, "n"), "[100,101,1]");
    EXPECT_EQ(reported(*ds_), std::vector<std::string>{"damaged_wal_entry"});
    const auto names = wal_names();
    EXPECT_NE(std::find(names.begin(), names.end(), bad_name + ".damaged"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), bad_name), names.end());
    // Later publishes and folds of the branch work as before.
    publish(*ds_, {{"n", ints({2})}});
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    EXPECT_EQ(column_json(*other_handle(false), "n"), "[100,101,1,2]");
}

TEST_F(wal_fold, appends_are_refused_while_the_overlay_is_installed)
{
    // Publishing installs the overlay on this very handle without a refresh, which is enough to
    // make a direct append throw.
    publish(*ds_, {{"n", ints({1})}});
    EXPECT_EQ(thrown_text<morvenic::exception>([&] {
                  await(ds_->container()->append_row({{"n", nd::array(std::int64_t{5})}}));
              }),
              "append_row cannot be used while a dataset-WAL read overlay is installed on this handle; publish via "
              "publish_wal_insert, or use a handle with the WAL flag off");
}

TEST_F(wal_fold, a_large_backlog_is_committed_in_batches_within_the_row_budget)
{
    // The settings belong to the state guarded by the container, so they are changed inside
    // with_state. The budget is three rows for each commit.
    ds_->container()->with_state([&] { morvenic::impl::wal_state_locked(*ds_->container()).fold_rows_per_commit = 3; });
    const auto first = publish(*ds_, {{"n", ints({1, 2})}});
    publish(*ds_, {{"n", ints({3})}}, "second");
    publish(*ds_, {{"n", ints({4, 5, 6, 7})}});
    publish(*ds_, {{"n", ints({8})}});
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    EXPECT_EQ(column_json(*ds_, "n"), "[100,101,1,2,3,4,5,6,7,8]");
    const auto folds = fold_ops(*ds_);
    // [2 + 1], [4] alone over the budget, [1].
    ASSERT_EQ(folds.size(), 3u);
    const auto writer = morvenic::impl::process_wal_writer_id();
    // Each commit moves the watermark to the last entry it contains, so the three batches end at
    // the second, third and fourth published sequence.
    EXPECT_EQ(folds[0]->watermarks.at(writer), first + 1);
    EXPECT_EQ(folds[1]->watermarks.at(writer), first + 2);
    EXPECT_EQ(folds[2]->watermarks.at(writer), first + 3);
    // The commit of a batch takes the message of its last entry that has one.
    const auto& commits = ds_->container()->snapshot()->commits;
    ASSERT_GE(commits.size(), 3u);
    // The batches are the last three commits, so this is the first of them. Its first entry has no
    // message and its second has one.
    EXPECT_EQ(commits[commits.size() - 3]->message, std::optional<std::string>("second"));
    EXPECT_TRUE(wal_names().empty());
}

TEST_F(wal_fold, fold_if_due_waits_for_the_count_trigger)
{
    // Two entries make a fold due. The first unforced call finds one, returns false and must leave
    // the file in place; the second call finds two and folds both.
    ds_->container()->with_state([&] { morvenic::impl::wal_state_locked(*ds_->container()).fold_max_entries = 2; });
    publish(*ds_, {{"n", ints({1})}});
    EXPECT_FALSE(await(morvenic::impl::fold_staged_wal(ds_->container(), false)));
    EXPECT_EQ(wal_names().size(), 1u);
    publish(*ds_, {{"n", ints({2})}});
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), false)));
    EXPECT_EQ(column_json(*ds_, "n"), "[100,101,1,2]");
    EXPECT_TRUE(wal_names().empty());
}

TEST_F(wal_fold, fold_gc_removes_exactly_the_folded_and_stale_entries)
{
    const auto writer = morvenic::impl::process_wal_writer_id();
    publish(*ds_, {{"n", ints({1})}});
    publish(*ds_, {{"n", ints({2})}});
    auto put = [&](const std::string& name, std::string body) {
        await(ds_->container()->dataset_writer()->put(
            "_morvenic_wal/main/" + name, base::read_buffer::copy_of(std::span<const std::uint8_t>(
                                              reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))));
    };
    // A file whose name is not that of an entry must survive the clean-up.
    put("notes.txt", "kept");
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    EXPECT_EQ(wal_names(), (std::vector<std::string>{"notes.txt"}));

    // A file left behind by an earlier fold (its sequence is under the
    // watermark) goes with the next fold, which has nothing else to do.
    const auto stale = morvenic::impl::wal_entry_file_name(5, writer, 0);
    // The content is a valid entry with sequence 0, which the first fold already covered. If it
    // were folded again, the value 1 would appear twice in the final column, so the last check
    // guards against duplicated rows.
    const auto bytes = morvenic::impl::encode_wal_entry(writer, 0, {{"n", ints({1})}}, "");
    await(ds_->container()->dataset_writer()->put("_morvenic_wal/main/" + stale,
                                                  base::read_buffer::copy_of(std::span(bytes.data(), bytes.size()))));
    // False means that no rows were committed; the stale file is removed all the same.
    EXPECT_FALSE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    // Having folded nothing, the fold let its lease go.
    EXPECT_FALSE(await(morvenic::impl::fold_lease_held(ds_->container())));
    auto names = wal_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), stale), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "notes.txt"), 1);
    EXPECT_EQ(column_json(*ds_, "n"), "[100,101,1,2]");
}

TEST_F(wal_fold, fold_gc_keeps_files_during_a_rebuild_unless_forced)
{
    const auto c = ds_->container();
    const std::vector<std::string> paths = {"_morvenic_wal/main/1_0.wal", "_morvenic_wal/main/1_1.wal"};
    for (const auto& path : paths) {
        await(c->dataset_writer()->put(path, base::read_buffer::copy_of(std::span<const std::uint8_t>())));
    }
    await(morvenic::impl::write_rebuild_marker(c));
    EXPECT_TRUE(await(morvenic::impl::rebuild_marker_fresh(c)));
    await(morvenic::impl::fold_gc(c, paths, false));
    // The two files and the marker itself, which lies in the same directory.
    EXPECT_EQ(wal_names().size(), 3u);
    // A non-forced fold stops at the marker.
    publish(*ds_, {{"n", ints({1})}});
    EXPECT_FALSE(await(morvenic::impl::fold_staged_wal(c, false)));

    // Forcing ignores the marker, and a path that does not exist is passed over without an error.
    // What remains is the second file, the marker and the entry published above, so the count is
    // three again.
    await(morvenic::impl::fold_gc(c, {paths[0], "_morvenic_wal/main/gone.wal"}, true));
    EXPECT_EQ(wal_names().size(), 3u);
    await(morvenic::impl::remove_rebuild_marker(c));
    EXPECT_FALSE(await(morvenic::impl::rebuild_marker_fresh(c)));
    await(morvenic::impl::fold_gc(c, {paths[1]}, false));
    // With the marker gone an unforced clean-up works, and just the published entry is left.
    EXPECT_EQ(wal_names().size(), 1u);
}

TEST_F(wal_fold, the_rebuild_marker_is_fresh_for_thirty_seconds)
{
    const auto c = ds_->container();
    const auto now = morvenic::impl::unix_ms_now();
    // The text after the colon is the time of writing in milliseconds. A time in the future counts
    // as fresh and a body without a colon does not. The smallest 64-bit value checks the age
    // calculation, because subtracting it from the current time does not fit in a signed 64-bit
    // integer.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1:" + std::to_string(now - 29000), true},
        {"1:" + std::to_string(now - 31000), false},
        {"1:" + std::to_string(now + 60000), true},
        {"1:-9223372036854775808", false},
        {"no colon", false},
    };
    for (const auto& [body, fresh] : cases) {
        SCOPED_TRACE(body);
        await(c->dataset_writer()->put(morvenic::impl::rebuild_marker_path(*c),
                                       base::read_buffer::copy_of(std::span<const std::uint8_t>(
                                           reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))));
        EXPECT_EQ(await(morvenic::impl::rebuild_marker_fresh(c)), fresh);
    }
}

TEST_F(wal_fold, of_two_folders_one_takes_the_lease_and_the_other_gives_up)
{
    auto other = other_handle();
    const auto a = ds_->container();
    const auto b = other->container();
    EXPECT_FALSE(await(morvenic::impl::fold_lease_held(a)));
    EXPECT_TRUE(await(morvenic::impl::acquire_fold_lease(a, false)));
    // The lease is a file in the shared storage, so a handle with its own container sees it as
    // well.
    EXPECT_TRUE(await(morvenic::impl::fold_lease_held(b)));
    EXPECT_FALSE(await(morvenic::impl::acquire_fold_lease(b, false)));

    // A due fold of the other handle gives up while the lease is held.
    publish(*other, {{"n", ints({1})}});
    // One entry now makes a fold due, so the false result below comes from the lease and not from
    // a backlog that is too small.
    b->with_state([&] { morvenic::impl::wal_state_locked(*b).fold_max_entries = 1; });
    EXPECT_FALSE(await(morvenic::impl::fold_staged_wal(b, false)));
    // A forced one overwrites the lease.
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(b, true)));
    // The forced fold finished and gave up the lease it had taken over, so nobody holds one
    // afterwards, not even the first owner.
    EXPECT_FALSE(await(morvenic::impl::fold_lease_held(a)));
}

TEST_F(wal_fold, an_expired_or_malformed_lease_is_cleared_by_one_attempt_and_taken_by_the_next)
{
    const auto c = ds_->container();
    const auto lease = morvenic::impl::wal_path(*c).directory + "/.fold.lease";
    const auto now = morvenic::impl::unix_ms_now();
    // The number after the colon is the time at which the lease ends. The bodies are one that
    // ended a millisecond ago, one with no colon, one with no number and one whose number cannot
    // be parsed.
    for (const std::string& body :
         {"9:" + std::to_string(now - 1), std::string("abc"), std::string("9:"), std::string("9:xyz")}) {
        SCOPED_TRACE(body);
        await(c->dataset_writer()->put(lease, base::read_buffer::copy_of(std::span<const std::uint8_t>(
                                                  reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))));
        EXPECT_FALSE(await(morvenic::impl::fold_lease_held(c)));
        // The attempt that finds a dead lease removes the file and still reports failure; the
        // caller has to try again to get the lease.
        EXPECT_FALSE(await(morvenic::impl::acquire_fold_lease(c, false)));
        EXPECT_FALSE(await(c->dataset_reader()->exists(lease)));
        EXPECT_TRUE(await(morvenic::impl::acquire_fold_lease(c, false)));
        await(morvenic::impl::release_fold_lease(c));
    }
    // A held lease is left alone; waiting without attempts checks once.
    const std::string held = "9:" + std::to_string(now + 10000);
    await(c->dataset_writer()->put(lease, base::read_buffer::copy_of(std::span<const std::uint8_t>(
                                              reinterpret_cast<const std::uint8_t*>(held.data()), held.size()))));
    EXPECT_FALSE(await(morvenic::impl::acquire_fold_lease(c, false)));
    await(morvenic::impl::wait_for_fold_lease(c, 0));
    // Comparing the stored bytes shows that neither the failed attempt nor the wait rewrote or
    // deleted a lease that is still running.
    const auto kept = await(c->dataset_reader()->get(lease, storage::whole_object, {}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.data()), kept.size()), held);
}

TEST_F(wal_fold, concurrent_acquirers_on_many_threads_get_exactly_one_lease)
{
    const auto c = ds_->container();
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> winners = 0;
        // Holds the threads back until all six have been started, so that their attempts overlap
        // as much as possible.
        std::atomic<bool> go = false;
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                if (await(morvenic::impl::acquire_fold_lease(c, false))) {
                    ++winners;
                }
            });
        }
        go = true;
        for (auto& t : threads) {
            t.join();
        }
        // The winner does not release the lease inside its thread, so a second success in the same
        // round would mean that two folders could hold it together.
        EXPECT_EQ(winners.load(), 1);
        // Without this the next round would start with the lease taken and have no winner.
        await(morvenic::impl::release_fold_lease(c));
    }
}

TEST_F(wal_fold, publishes_and_refreshes_from_several_threads_keep_every_staged_row)
{
    auto reader = other_handle();
    std::atomic<bool> done = false;
    // The publishing handle is refreshed too, while its publishes land.
    std::thread refresher([&] {
        while (!done.load()) {
            await(reader->refresh());
            (void)column_json(*reader, "n");
            // A refresh rebuilds what the handle shows from storage while publishes add to it; it
            // must not drop an entry that landed in the meantime.
            await(ds_->refresh());
        }
    });
    std::vector<std::thread> publishers;
    for (int t = 0; t < 3; ++t) {
        publishers.emplace_back([&, t] {
            for (int k = 0; k < 10; ++k) {
                publish(*ds_, {{"n", ints({t * 100 + k})}});
            }
        });
    }
    for (auto& t : publishers) {
        t.join();
    }
    done = true;
    refresher.join();
    // Every published row is in the publisher's overlay without a refresh.
    EXPECT_EQ(ds_->container()->row_count(), 32u);
    await(reader->refresh());
    EXPECT_EQ(reader->container()->row_count(), 32u);
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    await(reader->refresh());
    EXPECT_EQ(reader->container()->row_count(), 32u);
    EXPECT_FALSE(reader->container()->overlay_installed());
}

} // namespace
} // namespace api_test

namespace api_test {
namespace {

TEST_F(wal_fold, readers_on_several_threads_report_a_damaged_entry_once_while_a_fold_sets_it_aside)
{
    publish(*ds_, {{"n", ints({1})}});
    const auto bad = std::string(31, 'x');
    await(ds_->container()->dataset_writer()->put("_morvenic_wal/main/0000000000001_00000009_0.wal",
                                                  base::read_buffer::copy_of(std::span<const std::uint8_t>(
                                                      reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()))));
    // One handle shared by the three refreshing threads, so that they can meet the damaged entry
    // at the same time, both before and after the fold renames it.
    auto reader = other_handle();
    std::atomic<bool> done = false;
    std::vector<std::thread> refreshers;
    for (int t = 0; t < 3; ++t) {
        refreshers.emplace_back([&] {
            while (!done.load()) {
                await(reader->refresh());
                // The other threads refresh this handle too, so its row count
                // may change between the count and the read of the range.
                try {
                    (void)column_json(*reader, "n");
                } catch (const std::out_of_range&) {
                }
                (void)reader->container()->integrity_report();
            }
        });
    }
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    // A second publish and fold keep the refreshing threads busy across another change of the
    // branch, after the damaged file has been set aside.
    publish(*ds_, {{"n", ints({2})}});
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    done = true;
    for (auto& t : refreshers) {
        t.join();
    }
    await(reader->refresh());
    EXPECT_EQ(column_json(*reader, "n"), "[100,101,1,2]");
    // Reported once however many refreshes met it; the folding handle met
    // it as well.
    for (const auto* handle : {reader.get(), ds_.get()}) {
        std::size_t damaged = 0;
        for (const auto& issue : handle->container()->integrity_report()) {
            damaged += issue.code == "damaged_wal_entry" ? 1 : 0;
        }
        EXPECT_EQ(damaged, 1u);
    }
}

TEST_F(wal_fold, an_entry_without_rows_is_folded_and_its_file_removed)
{
    // An entry with no columns still takes a sequence number and a file. The fold has to move the
    // watermark past it and delete the file, although it adds no rows.
    const auto empty = publish(*ds_, {});
    publish(*ds_, {{"n", ints({1})}});
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    EXPECT_TRUE(wal_names().empty());
    EXPECT_EQ(column_json(*ds_, "n"), "[100,101,1]");
    const auto folds = fold_ops(*ds_);
    // Both entries are covered by one commit, whose watermark is that of the second.
    ASSERT_EQ(folds.size(), 1u);
    EXPECT_EQ(folds[0]->watermarks.at(morvenic::impl::process_wal_writer_id()), empty + 1);
}

} // namespace
} // namespace api_test

namespace api_test {
namespace {

// A fold moves staged rows into committed ones: a handle refreshed on its own
// thread sees its row count only grow, and every row it reads is one that was
// written, whatever point of the fold each refresh meets.
TEST_F(wal_fold, a_fold_never_hides_rows_from_handles_refreshing_meanwhile)
{
    for (int k = 0; k < 4; ++k) {
        publish(*ds_, {{"n", ints({k})}});
    }
    std::atomic<bool> done = false;
    std::atomic<int> shrinks = 0;
    std::atomic<int> unknown_values = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            // Each thread has its own handle, so nobody else can change it between the count and
            // the read, and a smaller count can come from the fold alone.
            auto reader = other_handle();
            std::uint64_t seen = 0;
            while (!done.load()) {
                await(reader->refresh());
                const auto count = reader->container()->row_count();
                shrinks += count < seen ? 1 : 0;
                seen = std::max(seen, count);
                // "[100,101,0,...]": every value between the brackets.
                const auto json = column_json(*reader, "n");
                // Starts after the opening bracket. In "[100,101,0]" the first comma is at 4,
                // which gives "100", and the scan goes on at 5. The last value has no comma, so it
                // ends at the closing bracket, and the next position is past the limit of the
                // loop.
                std::size_t at = 1;
                while (at < json.size() - 1) {
                    auto end = json.find(',', at);
                    end = end == std::string::npos ? json.size() - 1 : end;
                    const auto n = std::stoll(json.substr(at, end - at));
                    // The values that were ever written are 0 to 7, 100 and 101; any other number
                    // means that a read mixed up its rows.
                    unknown_values += (n >= 0 && n < 8) || n == 100 || n == 101 ? 0 : 1;
                    at = end + 1;
                }
            }
        });
    }
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    // New entries arrive after the first fold, so the readers also meet a branch that has both
    // folded and freshly staged rows.
    for (int k = 4; k < 8; ++k) {
        publish(*ds_, {{"n", ints({k})}});
    }
    EXPECT_TRUE(await(morvenic::impl::fold_staged_wal(ds_->container(), true)));
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(shrinks.load(), 0);
    EXPECT_EQ(unknown_values.load(), 0);
    auto last = other_handle();
    // A handle opened at the end must show every value once and in publishing order, which the
    // checks inside the threads do not cover.
    EXPECT_EQ(column_json(*last, "n"), "[100,101,0,1,2,3,4,5,6,7]");
}

} // namespace
} // namespace api_test
