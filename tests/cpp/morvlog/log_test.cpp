/*
 * Runs the commit log end to end against in-memory and on-disk storage: creating, opening,
 * committing, loading snapshots and resolving branch names. Tests commit through the log and then
 * check the stored files or a fresh load; some put commit files and the branch counter straight
 * into storage to imitate another writer. Such a test has to leave the counter one above the
 * highest stored id if it wants a load to see every file. Branch "b1" numbers its commits from 1,
 * independently of the meta branch, whose commit 1 is written on creation.
 */
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;
using morvlog_test::failure_text;

enum class provider { memory, local };

// Each TEST_P body runs once per provider, with a new fixture and therefore empty storage every
// time, so literal ids such as 0000000001 can be expected.
class commit_log : public ::testing::TestWithParam<provider> {
protected:
    void SetUp() override
    {
        morvlog_test::install_registry();
        if (GetParam() == provider::memory) {
            writer_ = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/");
        } else {
            writer_ = std::make_shared<storage::filesystem_writer>(dir_.root());
        }
    }

    // Leaves the meta branch holding commit 1 with block 0, so the next commit there gets id 2.
    std::shared_ptr<morvlog::morvlog> create_log()
    {
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(0));
        return await(morvlog::morvlog::create(writer_, std::move(ops), std::string("created")));
    }

    // Lists through a reader of the same storage instead of asking the log, so it shows the files
    // that were really written.
    std::vector<morvlog::commit_file> listed(const std::string& branch_id)
    {
        return await(morvlog::list_commit_files(writer_->get_reader(), branch_id));
    }

    // Declared before writer_, so it is destroyed after it and the directory outlives the writer
    // that uses it.
    morvlog_test::temp_dir dir_;
    std::shared_ptr<storage::writer> writer_;
};

// Flattens a snapshot into block numbers in commit order. The unchecked cast requires every
// operation in the snapshot to be an add_block, so it can't be used on a branch holding
// createBranch records.
std::vector<std::int64_t> blocks_of(const morvlog::snapshot& s)
{
    std::vector<std::int64_t> out;
    for (const auto& c : s.commits) {
        for (const auto& op : c->operations) {
            out.push_back(static_cast<const add_block&>(*op).n());
        }
    }
    return out;
}

TEST_P(commit_log, create_open_and_load)
{
    // Opening a path without a log succeeds; its absence is reported only when a snapshot is
    // loaded.
    auto reader = writer_->get_reader();
    auto opened = await(morvlog::morvlog::open(reader));
    EXPECT_TRUE(opened->is_read_only());
    EXPECT_EQ(failure_text<morvlog::log_notexists_exception>(opened->load_snapshot(opened->meta_branch())),
              "Dataset does not exist at path '" + reader->url() + "'");

    auto log = create_log();
    EXPECT_EQ(failure_text<morvlog::log_exists_exception>(morvlog::morvlog::create(writer_, {}, std::nullopt)),
              "Dataset already exists at path '" + writer_->url() + "'");
    // The file is one JSON object per line, the commit header first and then the operations. Only
    // the start and the end are compared, because the client timestamp between them is not pinned
    // here.
    const auto first = await(reader->get(morvlog::meta_first_commit_path(), storage::whole_object, {}));
    const std::string text(first.as_string_view());
    EXPECT_TRUE(text.starts_with("{\"commit\":{\"release\":\"4.7.4\",\"clientTimestamp\":")) << text;
    EXPECT_TRUE(text.ends_with(",\"message\":\"created\"}}\n{\"addBlock\":{\"n\":0,\"pad\":\"\"}}\n"));

    // The meta branch's counter resumes after the first commit.
    auto t = log->begin_transaction(log->meta_branch());
    t->operations.push_back(std::make_unique<add_block>(1));
    EXPECT_EQ(await(log->commit(t)), "0000000002m00000000");

    auto reopened = await(morvlog::morvlog::open(reader));
    const auto meta = await(reopened->load_snapshot(reopened->meta_branch()));
    EXPECT_EQ(blocks_of(*meta), (std::vector<std::int64_t>{0, 1}));
    ASSERT_EQ(meta->commits.size(), 2u);
    EXPECT_EQ(meta->commits[0]->message, "created");
    EXPECT_EQ(meta->commits[0]->version_id, "0000000001v5f2642f7");
    EXPECT_EQ(meta->version, meta->commits[1]->version_id);
}

TEST_P(commit_log, commits_kinds_and_versions)
{
    auto log = create_log();
    // The branch object is built by hand without a createBranch record in the meta branch;
    // committing and loading work from its id alone.
    auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
    struct row {
        std::vector<std::size_t> pads;
        bool maintenance;
        const char* stem;
        bool compressed;
    };
    // The stem's letter is c from 32768 bytes of operation JSON upwards, or for a maintenance
    // operation of any size, and m otherwise. The 29 is the length of the JSON around the padding,
    // {"addBlock":{"n":7,"pad":""}}, so the two large rows sit at 32767 and 32768 bytes, on either
    // side of that limit. The empty row uses up no id: the row after it still gets 2.
    const row rows[] = {
        {{10}, false, "0000000001m00000000", false},
        // Without operations nothing is written.
        {{}, false, "", false},
        {{32767 - 29}, false, "0000000002m00000000", true},
        {{32768 - 29}, false, "0000000003c00000000", true},
        {{5}, true, "0000000004c00000000", false},
    };
    for (const auto& r : rows) {
        auto t = log->begin_transaction(main);
        for (auto pad : r.pads) {
            t->operations.push_back(std::make_unique<add_block>(7, std::string(pad, 'p'), r.maintenance));
        }
        // Guards the 29 used in the table: if the JSON layout changes, this fails instead of the
        // size rows quietly missing the limit.
        if (!r.pads.empty()) {
            EXPECT_EQ(static_cast<add_block&>(*t->operations[0]).to_json().size(), r.pads[0] + 29);
        }
        // Without compaction, so that every commit keeps its own file.
        EXPECT_EQ(await(log->commit(t, std::nullopt, true)), r.stem);
    }
    const auto files = listed("b1");
    std::vector<std::string> names;
    for (const auto& f : files) {
        names.emplace_back(f.file_name());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"0000000001m00000000.jsonl", "0000000002m00000000.jsonl.lz4",
                                               "0000000003c00000000.jsonl.lz4", "0000000004c00000000.jsonl"}));

    const auto now = await(log->load_snapshot(main));
    ASSERT_EQ(now->commits.size(), 4u);
    // A version may be given as a loaded commit's version_id or, as below, as the stem returned by
    // commit. Either way the snapshot ends with that commit, so asking for the second of four
    // yields two.
    const auto at_two = await(log->load_snapshot(main, now->commits[1]->version_id));
    EXPECT_EQ(at_two->commits.size(), 2u);
    const auto at_stem = await(log->load_snapshot(main, std::string("0000000001m00000000")));
    EXPECT_EQ(at_stem->commits.size(), 1u);
    EXPECT_EQ(failure_text<morvlog::version_not_found_exception>(log->load_snapshot(main, std::string("nope"))),
              "The version nope does not exist");
}

TEST_P(commit_log, a_commit_stored_late_below_the_newest_one_joins_the_next_load)
{
    auto log = create_log();
    auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
    const auto store = [&](std::uint32_t id) {
        const auto plain = "{\"commit\":{}}\n{\"addBlock\":{\"n\":" + std::to_string(id) + ",\"pad\":\"\"}}\n";
        await(writer_->put(morvlog::commit_file::make("b1", id, 0, 'c').path, base::read_buffer::copy_of(plain)));
    };
    // Another writer claimed id 2 and stores it after this process listed
    // the branch; nobody commits after it, so the counter stays at 4.
    store(1);
    store(3);
    // The counter holds the next free id, so 4 covers commits 1 to 3. The gap at 2 must not stop
    // the first load from returning 3.
    await(writer_->put(morvlog::next_base_path("b1"), base::read_buffer::adopt(morvlog::encode_cas_counter(4))));
    EXPECT_EQ(blocks_of(*await(log->load_snapshot(main))), (std::vector<std::int64_t>{1, 3}));
    store(2);
    // The second load goes through the same log object, so a snapshot it kept from the first load
    // must not hide the late commit, which also has to land between 1 and 3 and not at the end.
    EXPECT_EQ(blocks_of(*await(log->load_snapshot(main))), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_P(commit_log, an_existing_commit_file_is_never_replaced)
{
    auto log = create_log();
    auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
    // Another writer's commit 1 is stored but the counter was lost: the claim
    // hands out id 1 again from a stale counter.
    await(writer_->put("_morvenic_log/b1/0000000001m00000000.jsonl",
                       base::read_buffer::copy_of(std::string_view("{\"commit\":{}}\n"))));
    await(writer_->put(morvlog::next_base_path("b1"), base::read_buffer::adopt(morvlog::encode_cas_counter(1))));
    auto t = log->begin_transaction(main);
    t->operations.push_back(std::make_unique<add_block>(1));
    // Only the exception type matters here, so the returned text is dropped.
    failure_text<storage::storage_key_already_exists>(log->commit(t));
    const auto kept =
        await(writer_->get_reader()->get("_morvenic_log/b1/0000000001m00000000.jsonl", storage::whole_object, {}));
    EXPECT_EQ(kept.as_string_view(), "{\"commit\":{}}\n");
    // The queue is not blocked by the failure.
    auto next = log->begin_transaction(main);
    next->operations.push_back(std::make_unique<add_block>(2));
    // The failed commit has still used up id 1, so the next transaction moves on to 2 and does not
    // collide again.
    EXPECT_EQ(await(log->commit(next)), "0000000002m00000000");
}

TEST_P(commit_log, begin_order_decides_commit_order)
{
    auto log = create_log();
    auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
    auto a = log->begin_transaction(main);
    auto b = log->begin_transaction(main);
    a->operations.push_back(std::make_unique<add_block>(1));
    b->operations.push_back(std::make_unique<add_block>(2));
    // Both commits are started before either is awaited. Transaction b was begun second, so
    // waiting for it while a is still uncommitted could block forever.
    auto pb = log->commit(b);
    auto pa = log->commit(a);
    EXPECT_EQ(await(std::move(pb)), "0000000002m00000000");
    EXPECT_EQ(await(std::move(pa)), "0000000001m00000000");

    // Threads commit concurrently; ids are dense and follow begin order.
    constexpr int threads = 8;
    constexpr int per_thread = 6;
    // Guards results as well as the begin order: emplace_back can move the elements, so storing a
    // stem by index needs the lock too.
    std::mutex order_mutex;
    std::vector<std::pair<std::int64_t, std::string>> results;
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < per_thread; ++i) {
                std::shared_ptr<morvlog::transaction> t;
                std::int64_t tag = 0;
                {
                    // Begin and tag under one lock so the tag order is the begin order.
                    std::lock_guard lock(order_mutex);
                    t = log->begin_transaction(main);
                    tag = static_cast<std::int64_t>(results.size());
                    results.emplace_back(tag, "");
                }
                t->operations.push_back(std::make_unique<add_block>(100 + w * per_thread + i));
                // Awaited without the lock, so other threads can go on to begin and commit. Each
                // thread has one open transaction at a time and commits it before beginning
                // another, so the earliest one is never left waiting behind its own thread.
                auto stem = await(log->commit(t));
                std::lock_guard lock(order_mutex);
                results[static_cast<std::size_t>(tag)].second = stem;
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // Ids 1 and 2 went to a and b, so tag 0 must have id 3 and the last tag, 47, id 50.
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].second, morvlog::format_commit_id(static_cast<std::uint32_t>(i + 3)) + "m00000000");
    }
    EXPECT_EQ(listed("b1").size(), 2u + threads * per_thread);
}

TEST_P(commit_log, branch_names_resolve_from_meta_records)
{
    auto log = create_log();
    const char* records[] = {
        "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"dev\",\"id\":\"b1\"}}\n",
        "{\"commit\":{}}\n{\"deleteBranch\":{\"id\":\"b1\"}}\n{\"createBranch\":{\"name\":\"dev\",\"id\":\"b2\"}}\n",
        "{\"commit\":{}}\n{\"createBranch\":{\"name\":\"bad\",\"id\":\"../x\"}}\n",
    };
    // Creating the log took meta commit 1, so the records become commits 2 to 4 and id ends at 5,
    // the counter value written below.
    std::uint32_t id = 2;
    for (const char* r : records) {
        await(writer_->put(morvlog::commit_file::make("_meta", id++, 0, 'c').path,
                           base::read_buffer::copy_of(std::string_view(r))));
    }
    // Listings stop below the branch's next base, as writers that claimed
    // their ids leave it.
    await(writer_->put(morvlog::next_base_path("_meta"), base::read_buffer::adopt(morvlog::encode_cas_counter(id))));
    // The name "dev" was created as b1, deleted and created again as b2, so the later record wins.
    // The unusable "bad" record in the same branch does not disturb this lookup or the next one.
    EXPECT_EQ(await(log->find_branch_id("dev", 0)), std::optional<std::string>("b2"));
    EXPECT_EQ(await(log->find_branch_id("none", 60000)), std::nullopt);
    // An id becomes a directory name in storage paths, so "../x" makes the lookup fail instead of
    // being returned.
    failure_text<morvlog::exception>(log->find_branch_id("bad", 0));
}

// A first commit of 512 bytes or more is stored under the compressed name
// only; the log must still count as existing and load, also when the branch
// counter is gone and the loader falls back to the existence test.
TEST_P(commit_log, a_compressed_first_commit_counts_as_an_existing_log)
{
    std::vector<morvlog::operation_ptr> ops;
    // With 600 characters of padding the operation alone is 629 bytes of JSON, well over the 512
    // at which the first commit is compressed.
    ops.push_back(std::make_unique<add_block>(0, std::string(600, 'x')));
    auto log = await(morvlog::morvlog::create(writer_, std::move(ops), std::string("created")));
    auto reader = writer_->get_reader();
    EXPECT_FALSE(await(reader->exists(morvlog::meta_first_commit_path())));
    EXPECT_TRUE(await(reader->exists(morvlog::meta_first_commit_path() + ".lz4")));
    EXPECT_TRUE(await(morvlog::first_commit_exists(reader)));

    // The check for an existing log must consider both names; looking for the plain one alone
    // would let a second create go ahead.
    EXPECT_EQ(failure_text<morvlog::log_exists_exception>(morvlog::morvlog::create(writer_, {}, std::nullopt)),
              "Dataset already exists at path '" + writer_->url() + "'");

    auto t = log->begin_transaction(log->meta_branch());
    t->operations.push_back(std::make_unique<add_block>(1));
    EXPECT_EQ(await(log->commit(t)), "0000000002m00000000");
    EXPECT_EQ(blocks_of(*await(log->load_snapshot(log->meta_branch()))), (std::vector<std::int64_t>{0, 1}));

    // Without its counter the branch reloads from the listing once the
    // existence test has passed.
    EXPECT_TRUE(await(writer_->remove(morvlog::next_base_path(morvlog::meta_branch_id))));
    EXPECT_EQ(blocks_of(*await(log->load_snapshot(log->meta_branch()))), (std::vector<std::int64_t>{0, 1}));

    // This log has loaded nothing before, so its result has to come from storage alone, still
    // without the counter.
    auto reopened = await(morvlog::morvlog::open(reader));
    EXPECT_EQ(blocks_of(*await(reopened->load_snapshot(reopened->meta_branch()))), (std::vector<std::int64_t>{0, 1}));
}

// The counterpart of the compressed case: accepting either name must not turn an empty store into
// an existing log.
TEST(commit_log_absence, no_first_commit_under_either_name_is_no_log)
{
    auto store = std::make_shared<storage::memory_store>();
    auto writer = std::make_shared<storage::memory_writer>(store, "ds/");
    EXPECT_FALSE(await(morvlog::first_commit_exists(writer->get_reader())));
}

// The lambda gives each run a readable suffix in place of an index. Test name suffixes must be
// unique and alphanumeric, so another provider would need its own word here.
INSTANTIATE_TEST_SUITE_P(providers, commit_log, ::testing::Values(provider::memory, provider::local),
                         [](const auto& info) { return info.param == provider::memory ? "memory" : "local"; });

} // namespace
