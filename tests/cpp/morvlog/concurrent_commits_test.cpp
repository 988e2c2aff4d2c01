#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;

constexpr int writers = 8;
constexpr int commits_per_writer = 25;
constexpr int total_commits = writers * commits_per_writer;

std::int64_t block_of(int writer, int i)
{
    return writer * 1000 + i;
}

// The listed commit files of the branch other than range files and markers.
std::size_t listed_commits(const std::shared_ptr<storage::reader>& reader)
{
    auto files = await(morvlog::list_commit_files(reader, "b1"));
    std::erase_if(files, [](const morvlog::commit_file& f) { return morvlog::compaction_level(f.kind()) >= 0; });
    return files.size();
}

// Waits, bounded, until every writer's commits are listed. On a loaded
// machine the last writer may finish long after the first: the bound stays
// below the parent's wait for its children, so a child that gives up still
// reports what it saw.
void wait_for_all(const std::shared_ptr<storage::reader>& reader)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (listed_commits(reader) < std::size_t(total_commits) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The blocks the commits of a snapshot add, each as often as it is added.
std::multiset<std::int64_t> blocks_of(const morvlog::snapshot& s)
{
    std::multiset<std::int64_t> blocks;
    for (const auto& c : s.commits) {
        for (const auto& op : c->operations) {
            blocks.insert(static_cast<const add_block&>(*op).n());
        }
    }
    return blocks;
}

// Whether a snapshot holds a commit twice: a block added more than once.
bool holds_a_block_twice(const morvlog::snapshot& s)
{
    const auto blocks = blocks_of(s);
    return std::adjacent_find(blocks.begin(), blocks.end()) != blocks.end();
}

// The problems found in a full snapshot of the branch; empty when it holds
// every writer's commits once, its commit files (or the range files that
// replace runs of them) covering dense ids.
std::string check_snapshot(const morvlog::snapshot& s)
{
    std::uint32_t expected_id = 1;
    for (const auto& c : s.commits) {
        const bool range = morvlog::compaction_level(c->file->kind()) >= 0;
        if ((range ? c->file->client_id() : c->file->commit_id()) != expected_id) {
            return "ids are not dense at " + c->stem;
        }
        expected_id = c->file->commit_id() + 1;
    }
    const auto blocks = blocks_of(s);
    if (expected_id != std::uint32_t(total_commits) + 1 || blocks.size() != std::size_t(total_commits)) {
        return "commits: " + std::to_string(expected_id - 1) + ", blocks: " + std::to_string(blocks.size());
    }
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < commits_per_writer; ++i) {
            if (blocks.count(block_of(w, i)) != 1) {
                return "block " + std::to_string(block_of(w, i)) + " seen " +
                       std::to_string(blocks.count(block_of(w, i))) + " times";
            }
        }
    }
    return {};
}

// One writer: its commits, then a full load once all writers are done.
std::string run_writer(const std::shared_ptr<storage::writer>& writer, int w)
{
    auto log = std::make_shared<morvlog::morvlog>(writer);
    auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
    for (int i = 0; i < commits_per_writer; ++i) {
        auto t = log->begin_transaction(main);
        t->operations.push_back(std::make_unique<add_block>(block_of(w, i)));
        if (await(log->commit(t)).empty()) {
            return "a commit wrote nothing";
        }
    }
    wait_for_all(writer->get_reader());
    return check_snapshot(*await(log->load_snapshot(main)));
}

// Runs only inside the children that the test below starts.
TEST(child_process, commit_writer)
{
    if (morvlog_test::child_role() != "committer") {
        GTEST_SKIP() << "child role";
    }
    morvlog_test::install_registry();
    auto writer = std::make_shared<storage::filesystem_writer>(std::getenv("MORVLOG_TEST_ROOT"));
    EXPECT_EQ(run_writer(writer, std::atoi(std::getenv("MORVLOG_TEST_WORKER"))), "");
}

std::shared_ptr<morvlog::morvlog> create_log(const std::shared_ptr<storage::writer>& writer)
{
    std::vector<morvlog::operation_ptr> ops;
    ops.push_back(std::make_unique<add_block>(-1));
    return await(morvlog::morvlog::create(writer, std::move(ops), std::string("created")));
}

TEST(concurrent_commits, processes_committing_to_one_local_log)
{
    morvlog_test::install_registry();
    morvlog_test::temp_dir dir;
    auto writer = std::make_shared<storage::filesystem_writer>(dir.root());
    create_log(writer);
    morvlog_test::temp_dir outputs;
    std::vector<morvlog_test::child> children;
    for (int w = 0; w < writers; ++w) {
        children.push_back(morvlog_test::start_child("child_process.commit_writer",
                                                     {{"MORVLOG_TEST_CHILD", "committer"},
                                                      {"MORVLOG_TEST_ROOT", dir.root()},
                                                      {"MORVLOG_TEST_WORKER", std::to_string(w)}},
                                                     outputs.root() + "writer" + std::to_string(w) + ".txt"));
    }
    for (int w = 0; w < writers; ++w) {
        const auto [status, output] = morvlog_test::wait_child(children[w]);
        EXPECT_EQ(status, 0) << "writer " << w << ":\n" << output;
        EXPECT_TRUE(morvlog_test::passed_one(output)) << "writer " << w << ":\n" << output;
    }
    auto log = std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(writer));
    auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
    EXPECT_EQ(check_snapshot(*await(log->load_snapshot(main))), "");
    EXPECT_EQ(listed_commits(writer->get_reader()), std::size_t(total_commits));
    // The writers folded runs of their small commits while the others
    // committed.
    const auto all = await(morvlog::list_commit_files(writer->get_reader(), "b1"));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const morvlog::commit_file& f) {
        return morvlog::compaction_level(f.kind()) >= 0 && !f.is_empty_range_marker();
    }));
}

TEST(concurrent_commits, threads_with_their_own_logs_over_one_memory_store)
{
    morvlog_test::install_registry();
    auto store = std::make_shared<storage::memory_store>();
    create_log(std::make_shared<storage::memory_writer>(store, "ds/"));
    std::vector<std::string> problems(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back(
            [&, w] { problems[w] = run_writer(std::make_shared<storage::memory_writer>(store, "ds/"), w); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(problems[w], "") << "writer " << w;
    }
}

TEST(concurrent_commits, threads_with_their_own_logs_over_one_local_folder_while_others_load)
{
    // The writers share the process's knowledge of the folder's files with
    // the loaders, which list it afresh through logs of their own.
    morvlog_test::install_registry();
    morvlog_test::temp_dir dir;
    auto root_writer = std::make_shared<storage::filesystem_writer>(dir.root());
    create_log(root_writer);
    std::vector<std::string> problems(writers);
    std::vector<std::string> last_versions(writers);
    std::atomic<bool> done{false};
    std::atomic<int> loads{0};
    std::atomic<int> load_problems{0};
    std::vector<std::thread> loaders;
    for (int r = 0; r < 2; ++r) {
        loaders.emplace_back([&] {
            while (!done.load()) {
                auto log = std::make_shared<morvlog::morvlog>(
                    std::static_pointer_cast<storage::reader>(root_writer->get_reader()));
                auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
                const auto s = await(log->load_snapshot(main));
                // A partial state holds each commit at most once.
                if (holds_a_block_twice(*s)) {
                    ++load_problems;
                }
                ++loads;
            }
        });
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            auto writer = std::make_shared<storage::filesystem_writer>(dir.root());
            problems[w] = run_writer(writer, w);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    done = true;
    for (auto& t : loaders) {
        t.join();
    }
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(problems[w], "") << "writer " << w;
    }
    EXPECT_EQ(load_problems.load(), 0);
    EXPECT_GT(loads.load(), 0);
    auto log = std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(root_writer));
    auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
    EXPECT_EQ(check_snapshot(*await(log->load_snapshot(main))), "");
    EXPECT_EQ(listed_commits(root_writer->get_reader()), std::size_t(total_commits));
}

TEST(concurrent_commits, threads_committing_and_loading_while_other_processes_commit_to_the_folder)
{
    // Half the writers are other processes, whose commits this process
    // learns of only from the folder; the others are threads here, which
    // extend and share the states their own commits and loads install while
    // a loader reads them.
    morvlog_test::install_registry();
    morvlog_test::temp_dir dir;
    auto root_writer = std::make_shared<storage::filesystem_writer>(dir.root());
    create_log(root_writer);
    morvlog_test::temp_dir outputs;
    constexpr int children_count = writers / 2;
    std::vector<morvlog_test::child> children;
    for (int w = 0; w < children_count; ++w) {
        children.push_back(morvlog_test::start_child("child_process.commit_writer",
                                                     {{"MORVLOG_TEST_CHILD", "committer"},
                                                      {"MORVLOG_TEST_ROOT", dir.root()},
                                                      {"MORVLOG_TEST_WORKER", std::to_string(w)}},
                                                     outputs.root() + "writer" + std::to_string(w) + ".txt"));
    }
    std::atomic<bool> done{false};
    std::atomic<int> load_problems{0};
    std::thread loader([&] {
        auto log = std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(root_writer));
        auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
        while (!done.load()) {
            const auto s = await(log->load_snapshot(main));
            if (holds_a_block_twice(*s)) {
                ++load_problems;
            }
        }
    });
    std::vector<std::string> problems(writers);
    std::vector<std::thread> threads;
    for (int w = children_count; w < writers; ++w) {
        threads.emplace_back([&, w] {
            auto writer = std::make_shared<storage::filesystem_writer>(dir.root());
            problems[w] = run_writer(writer, w);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int w = 0; w < children_count; ++w) {
        const auto [status, output] = morvlog_test::wait_child(children[w]);
        EXPECT_EQ(status, 0) << "writer " << w << ":\n" << output;
        EXPECT_TRUE(morvlog_test::passed_one(output)) << "writer " << w << ":\n" << output;
    }
    done = true;
    loader.join();
    for (int w = children_count; w < writers; ++w) {
        EXPECT_EQ(problems[w], "") << "writer " << w;
    }
    EXPECT_EQ(load_problems.load(), 0);
    auto log = std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(root_writer));
    auto main = std::make_shared<morvlog::branch>("b1", "main", 1);
    EXPECT_EQ(check_snapshot(*await(log->load_snapshot(main))), "");
    EXPECT_EQ(listed_commits(root_writer->get_reader()), std::size_t(total_commits));
}

} // namespace
