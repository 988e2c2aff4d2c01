// Garbage-collection calls from several threads at once on one dataset
// while another thread commits: analyses, arming and dry collections all
// finish, every report is whole, and every row stays readable. Run under the
// thread sanitizer, unguarded shared state shows up as a report.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic_api/cleanup/gc.hpp"

namespace api_test {
namespace {

// Lower bound on how long the bodies keep running; the bound on rounds is given to run_together
// separately.
constexpr auto stress_period = std::chrono::milliseconds(1500);

// Runs each body on a thread of its own and hands it a round number that counts up from 0. A
// thread stops only when its minimum rounds are done and the period has passed, so a slow machine
// still gets 5 full rounds with min_rounds 5, however long they take. An exception ends the loop
// of the thread that threw, while the others go on.
void run_together(const std::vector<std::function<void(int)>>& bodies, int min_rounds)
{
    std::atomic<bool> go{false};
    std::mutex failure_mutex;
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + stress_period;
    std::vector<std::thread> threads;
    for (const auto& body : bodies) {
        // The captured references stay valid because the threads are joined before this function
        // returns.
        threads.emplace_back([&, body] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            try {
                for (int round = 0; round < min_rounds || std::chrono::steady_clock::now() < deadline; ++round) {
                    body(round);
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(failure_mutex);
                // Keeps the first failure only; later ones are often just consequences of it.
                failure = failure.empty() ? e.what() : failure;
            }
        });
    }
    // Threads spin until this point, so that the early ones don't finish rounds before the last
    // one exists.
    go.store(true);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failure, "");
}

TEST(gc_stress, collection_calls_overlap_commits_without_tearing_reports)
{
    auto ds = make_facade(fresh_memory_location("gc-stress"));
    ds->add_column("a", int_column());
    await(ds->commit("columns"));
    std::atomic<std::int64_t> committed{0};
    std::atomic<int> torn{0};
    const morvenic_api::gc_options fast{0, 0, 0, true};

    const auto writer = [&](int round) {
        await(ds->append_rows({{"a", ints({round})}}));
        await(ds->commit());
        // Counted after the commit has finished, one row per commit, so the final count must equal
        // the row count.
        committed.fetch_add(1);
    };
    const auto analyser = [&](int) {
        const auto report = await(morvenic_api::gc_candidates(ds, std::nullopt, fast));
        // A whole report has a 32-character branch id, no more candidates than listed files, and
        // exactly as many paths as it counts candidates. A report mixed from two states would
        // break one of these.
        if (report.branch.size() != 32 || report.candidate_files > report.listed ||
            report.candidate_paths.size() != static_cast<std::size_t>(report.candidate_files)) {
            torn.fetch_add(1);
        }
    };
    const auto armer = [&](int) { await(morvenic_api::gc_arm(ds, std::string("main"), fast)); };
    const auto collector = [&](int) {
        auto options = fast;
        options.dry_run = false;
        // Without MORVENIC_GC=collect a collection only analyses.
        const auto report = await(morvenic_api::gc_collect(ds, std::nullopt, options));
        // Holds only while the environment leaves MORVENIC_GC unset or at another value than
        // collect.
        if (!report.was_dry_run || report.deleted_count != 0) {
            torn.fetch_add(1);
        }
    };
    // The analyser is passed twice so that analyses also overlap each other, which makes five
    // threads.
    run_together({writer, analyser, analyser, armer, collector}, 5);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(ds->container()->size(), committed.load());
}

} // namespace
} // namespace api_test
