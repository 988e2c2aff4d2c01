// A branch rebuilt while other handles of it read, refresh and commit from
// several threads. Run under the thread sanitizer, an unguarded state that
// the rebuild, the handles' following of the new id and the commits share
// shows up as a report; without it, a reader sees a torn container or a
// commit lands on the id the branch left.

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "async/main_queue.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvlog/log/exceptions.hpp"
#include "nd/values/json_conversion.hpp"

namespace {

using api_test::await;
using api_test::ints;

// Runs one thread that rebuilds the main branch, one that commits, one that refreshes and two that
// read, through three facades over a single writer. All of them spin on one start flag, and the
// rebuild waits 200 ms more so that it lands amid running work. An atomic flag tells the other
// loops that the rebuild is done, and a mutex guards the failure text. After the joins the main
// thread compares the branch ids and looks for the committed values in a newly opened facade. This
// period is the least time the looping threads stay busy.
constexpr auto stress_period = std::chrono::milliseconds(1500);

// Opens the log and the main branch again on each call, so that the threads work through separate
// facades and share only the writer.
std::shared_ptr<morvenic_api::dataset> open_facade(const std::shared_ptr<storage::writer>& writer)
{
    auto ds = await(morvenic::dataset::open_log(writer));
    auto c = await(morvenic::dataset::open_branch_container(ds, "main"));
    return morvenic_api::dataset::make(std::move(ds), std::move(c), api_test::plain_delete());
}

// Takes the container once and uses it for both the row count and the read. Asking the facade
// twice could pair the size of one container with the data of another when a refresh comes
// between.
std::vector<std::int64_t> values_of(const std::shared_ptr<morvenic_api::dataset>& f)
{
    const auto c = f->container();
    const auto rows = c->size();
    std::vector<std::int64_t> out;
    if (rows == 0) {
        return out;
    }
    const auto json =
        icm::json::parse(nd::to_json(await(c->get_column(0)->request_range(0, rows, {}, nullptr))).dump());
    for (std::size_t i = 0; i < json.size(); ++i) {
        out.push_back(json.at(i).get_int64());
    }
    return out;
}

class rebuild_stress : public ::testing::Test {
protected:
    void SetUp() override { async::set_current_main_queue(async::main_queue()); }
    void TearDown() override { async::set_current_main_queue(previous_main_); }

    // The initialiser runs when the fixture is constructed, before SetUp replaces the queue, so
    // TearDown can put the earlier one back.
    async::queue previous_main_ = async::current_main_queue();
};

TEST_F(rebuild_stress, readers_refreshers_and_a_committer_follow_a_rebuild_from_other_threads)
{
    const auto writer = storage::create_writer(api_test::fresh_memory_location("rebuild-stress"), {});
    {
        // The handles made in this block end with it, so the branch with its rows 0, 1 and 2 is
        // opened afresh by the facades below.
        auto created = await(morvenic::dataset::create(writer));
        auto main = await(morvenic::dataset::open_branch_container(created, "main"));
        auto f = morvenic_api::dataset::make(created, std::move(main), api_test::plain_delete());
        f->add_column("a", api_test::int_column());
        await(f->append_rows({{"a", ints({0, 1, 2})}}));
        await(f->commit(std::string("first")));
    }
    // Main is the one branch created here, so the first live entry is its id, the one the rebuild
    // has to replace.
    const auto old_id = await(morvenic::dataset::open_log(writer))->branches()->live.begin()->first;
    auto rebuilder = open_facade(writer);
    auto watched = open_facade(writer);
    auto committer = open_facade(writer);

    std::atomic<bool> go{false};
    std::atomic<bool> rebuilt{false};
    std::mutex failure_mutex;
    std::string failure;
    const auto note_failure = [&](const std::string& text) {
        std::lock_guard lock(failure_mutex);
        // Only the first text is kept, since later failures may merely follow from it.
        failure = failure.empty() ? text : failure;
    };
    // Rows whose commit began after the rebuild had switched the id, and
    // every row whose commit returned: each must be in the branch at the end.
    std::vector<std::int64_t> committed_after;
    // Like the list above, it is used by the committer thread alone until the joins, so it needs
    // no lock.
    std::vector<std::int64_t> acknowledged;
    std::atomic<int> refused_commits{0};
    const auto deadline = std::chrono::steady_clock::now() + stress_period;
    const auto running = [&] { return std::chrono::steady_clock::now() < deadline; };

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        try {
            await(rebuilder->rebuild("main"));
            rebuilt.store(true);
        } catch (const std::exception& e) {
            note_failure(std::string("rebuild: ") + e.what());
        }
    });
    threads.emplace_back([&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        // Goes on until the period is over, the rebuild is done and three commits that began after
        // it have returned, so the final check has values to look for. Values start at 100, clear
        // of the rows 0 to 2, and rise with each attempt, refused ones included, so no value is
        // appended twice.
        for (std::int64_t value = 100; running() || !rebuilt.load() || committed_after.size() < 3; ++value) {
            // Read before the append: when the rebuild ends during this commit the flag stays
            // false, and the value counts as acknowledged but not as committed after the rebuild.
            const bool after = rebuilt.load();
            try {
                await(committer->append_rows({{"a", ints({value})}}));
                await(committer->commit(std::nullopt));
                acknowledged.push_back(value);
                if (after) {
                    committed_after.push_back(value);
                }
            } catch (const morvlog::branch_identity_changed_exception&) {
                // Refused before its claim; the rollback follows the new id.
                refused_commits.fetch_add(1);
                try {
                    await(committer->rollback());
                } catch (const std::exception& e) {
                    note_failure(std::string("rollback: ") + e.what());
                    return;
                }
            } catch (const std::exception& e) {
                note_failure(std::string("commit: ") + e.what());
                return;
            }
        }
    });
    threads.emplace_back([&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        try {
            while (running() || !rebuilt.load()) {
                (void)await(watched->refresh());
            }
        } catch (const std::exception& e) {
            note_failure(std::string("refresh: ") + e.what());
        }
    });
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            try {
                while (running()) {
                    const auto seen = values_of(watched);
                    // The test only ever appends, so 0, 1 and 2 must lead in whatever state a
                    // reader gets. The size is tested first to keep the indexes valid.
                    if (seen.size() < 3 || seen[0] != 0 || seen[2] != 2) {
                        note_failure("a reader saw " + std::to_string(seen.size()) + " rows");
                    }
                    (void)watched->container()->branch()->id();
                    (void)watched->version();
                }
            } catch (const std::exception& e) {
                note_failure(std::string("read: ") + e.what());
            }
        });
    }
    go.store(true);
    for (auto& t : threads) {
        t.join();
    }
    // The joins come first, so the text can be read without the mutex.
    ASSERT_EQ(failure, "");

    const auto new_id = await(morvenic::dataset::open_log(writer))->branches()->live.begin()->first;
    EXPECT_NE(new_id, old_id);
    (void)await(watched->refresh());
    EXPECT_EQ(watched->container()->branch()->id(), new_id);
    // The committer gets no refresh here, unlike the watched facade: its own commits and rollbacks
    // must have moved it to the new id.
    EXPECT_EQ(committer->container()->branch()->id(), new_id);
    const auto fresh = values_of(open_facade(writer));
    EXPECT_EQ(values_of(watched), fresh);
    // The set drops repeated values, so the equal sizes checked below show that no row was stored
    // twice.
    const std::set<std::int64_t> present(fresh.begin(), fresh.end());
    for (const auto value : committed_after) {
        EXPECT_TRUE(present.contains(value)) << value;
    }
    // No acknowledged commit is lost, whenever it landed beside the copy.
    for (const auto value : acknowledged) {
        EXPECT_TRUE(present.contains(value)) << value;
    }
    EXPECT_EQ(fresh.size(), present.size());
    EXPECT_FALSE(committed_after.empty());
}

} // namespace
