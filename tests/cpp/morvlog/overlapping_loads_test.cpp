#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/log/morvlog.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;

// Loads of one branch from several threads while another thread commits to
// it: every load resolves the branch's installed snapshot, and one thread's
// resolve must never write what another thread's build reads. Each snapshot
// a loader sees holds the commits in order, one block each, with no gaps.
TEST(overlapping_snapshot_loads, loads_of_one_branch_from_several_threads_see_whole_snapshots)
{
    morvlog_test::install_registry();
    auto writer = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/");
    auto log = await(morvlog::morvlog::create(writer, {}, std::string("created")));
    auto main = std::make_shared<morvlog::branch>("b1", "main", 1);

    constexpr int commits = 60;
    constexpr int loaders = 4;
    std::atomic<int> committed{0};
    std::atomic<bool> done{false};
    std::vector<std::string> problems(loaders);

    std::vector<std::thread> threads;
    for (int l = 0; l < loaders; ++l) {
        threads.emplace_back([&, l] {
            int rounds = 0;
            while ((!done.load() || rounds < 5) && problems[l].empty()) {
                const int floor = committed.load();
                const auto s = await(log->load_snapshot(main));
                if (static_cast<int>(s->commits.size()) < floor) {
                    problems[l] = "a load saw " + std::to_string(s->commits.size()) + " of " + std::to_string(floor);
                }
                for (std::size_t i = 0; i < s->commits.size() && problems[l].empty(); ++i) {
                    const auto& ops = s->commits[i]->operations;
                    if (ops.size() != 1 || static_cast<const add_block&>(*ops[0]).n() != static_cast<int>(i)) {
                        problems[l] = "commit " + std::to_string(i) + " holds the wrong blocks";
                    }
                }
                ++rounds;
            }
        });
    }
    for (int i = 0; i < commits; ++i) {
        auto t = log->begin_transaction(main);
        t->operations.push_back(std::make_unique<add_block>(i));
        ASSERT_FALSE(await(log->commit(t)).empty());
        committed.store(i + 1);
    }
    done.store(true);
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& p : problems) {
        EXPECT_EQ(p, "");
    }
    EXPECT_EQ(await(log->load_snapshot(main))->commits.size(), static_cast<std::size_t>(commits));
}

} // namespace
