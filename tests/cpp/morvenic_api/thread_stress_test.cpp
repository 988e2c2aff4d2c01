// One writable dataset reached from several threads at once, with the
// operation recorder on: readers of the identity, the modes, the row count,
// the rows and the history, while one thread appends and commits and another
// updates a row and switches the compaction mode. Run under the thread
// sanitizer, each unguarded shared state shows up as a report; without it, a
// reader sees the identity cleared or the recorder's list torn. A third case
// switches the recorder while columns record through their hooks.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvenic_api/versions/history.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "nd/values/json_conversion.hpp"
#include "recorder_fixture.hpp"

namespace recorder_test {
namespace {

// How long the threads run: long enough for many commits to overlap the
// reads, short enough for the sanitizer build.
constexpr auto stress_period = std::chrono::milliseconds(1500);

class thread_stress : public recorder_fixture {
protected:
    // Runs every body in a loop on its own thread until the period ends and
    // each has run at least `min_rounds` times; the first exception of any
    // thread fails the test.
    void run_together(const std::vector<std::function<void(int round)>>& bodies, int min_rounds)
    {
        std::atomic<bool> go{false};
        std::mutex failure_mutex;
        std::string failure;
        const auto deadline = std::chrono::steady_clock::now() + stress_period;
        std::vector<std::thread> threads;
        for (const auto& body : bodies) {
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
                    failure = failure.empty() ? e.what() : failure;
                }
            });
        }
        go.store(true);
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(failure, "");
    }
};

TEST_F(thread_stress, readers_see_whole_settings_rows_and_history_while_another_thread_commits)
{
    facade_->add_column("a", int_type());
    await(facade_->append_rows({{"a", int_values({0, 1, 2})}}));
    await(facade_->commit(std::string("first")));
    facade_->start_logging();

    const auto ds = facade_->dataset_state();
    const auto id = ds->fields()->id;
    ASSERT_EQ(id.size(), 32u);
    std::atomic<std::int64_t> committed{3};
    std::atomic<int> torn_reads{0};

    const auto writer = [&](int round) {
        await(facade_->append_row({{"a", int_value(100 + round)}}));
        await(facade_->commit("round " + std::to_string(round)));
        committed.fetch_add(1);
    };
    const auto updater = [&](int round) {
        await(facade_->update_row(0, "a", int_value(round)));
        facade_->set_compaction_mode(round % 2 == 0 ? morvenic::compaction_mode::off
                                                    : morvenic::compaction_mode::automatic);
        facade_->set_indexing_mode(morvenic::indexing_mode::automatic);
    };
    const auto settings_reader = [&](int) {
        const auto fields = ds->fields();
        if (fields->id != id || !fields->name.empty() || !fields->description.empty() || fields->created_time == 0) {
            torn_reads.fetch_add(1);
        }
        (void)facade_->container()->indexing_mode();
        (void)facade_->container()->compaction_mode();
        (void)facade_->metadata();
        (void)facade_->is_logging();
    };
    const auto rows_reader = [&](int) {
        // The count is read before the size: the writer counts a commit only
        // after its row is in, so the size can only have grown since.
        const auto at_least = committed.load();
        const auto container = facade_->container();
        const auto rows = container->size();
        if (rows < at_least) {
            torn_reads.fetch_add(1);
        }
        const auto last = await(container->get_column(0)->request_range(rows - 1, rows, {}, nullptr));
        (void)nd::to_json(last).dump();
    };
    const auto history_reader = [&](int) {
        const auto history = facade_->history();
        if (history->versions.empty() || facade_->version().empty()) {
            torn_reads.fetch_add(1);
        }
    };

    run_together({writer, updater, settings_reader, settings_reader, rows_reader, history_reader}, 5);

    EXPECT_EQ(torn_reads.load(), 0);
    facade_->stop_logging();
    EXPECT_EQ(facade_->size(), committed.load());
    EXPECT_EQ(ds->fields()->id, id);
    // Calls of two threads in the same microsecond share a record path, so
    // only the presence of the records is certain.
    EXPECT_FALSE(records().empty());
}

TEST_F(thread_stress, history_reads_the_messages_of_folded_versions_while_others_fold_and_open_them)
{
    facade_->add_column("a", int_type());
    std::mutex messages_mutex;
    std::map<std::string, std::string> messages;
    std::atomic<int> wrong_messages{0};

    // Small commits, folded by a forced compaction every few rounds: the
    // readers meet commits that a range stands for and that no load parsed.
    const auto writer = [&](int round) {
        await(facade_->append_row({{"a", int_value(round)}}));
        const auto message = "round " + std::to_string(round);
        await(facade_->commit(message));
        {
            std::lock_guard lock(messages_mutex);
            messages[facade_->version()] = message;
        }
        if (round % 4 == 3) {
            await(facade_->compact());
        }
    };
    const auto checked_history = [&] {
        const auto history = await(facade_->read_history());
        std::lock_guard lock(messages_mutex);
        for (const auto& v : history->versions) {
            const auto found = messages.find(v.id());
            if (found != messages.end() && v.message() != found->second) {
                wrong_messages.fetch_add(1);
            }
        }
        return history;
    };
    const auto history_reader = [&](int) { (void)checked_history(); };
    // Opening an older version parses the folded commits in full, on the
    // same shared commits whose headers the readers take.
    const auto version_opener = [&](int round) {
        const auto history = checked_history();
        if (history->versions.size() > 1) {
            // The last entry may be the uncommitted one, which does not open.
            const auto& v = history->versions[static_cast<std::size_t>(round) % (history->versions.size() - 1)];
            (void)await(v.open())->size();
        }
    };

    run_together({writer, history_reader, history_reader, version_opener}, 8);

    EXPECT_EQ(wrong_messages.load(), 0);
    const auto history = await(facade_->read_history());
    std::size_t shown = 0;
    for (const auto& v : history->versions) {
        const auto found = messages.find(v.id());
        if (found != messages.end()) {
            EXPECT_EQ(v.message(), found->second) << v.id();
            ++shown;
        }
    }
    EXPECT_EQ(shown, messages.size());
}

TEST_F(thread_stress, staged_changes_and_replays_never_show_a_half_built_identity)
{
    const auto ds = facade_->dataset_state();
    const auto id = ds->fields()->id;
    std::atomic<int> torn_reads{0};

    // One thread commits, and each commit replays the view; another stages
    // changes meanwhile, which either ride with a commit or wait for the
    // next. The commits run one at a time, as the main queue runs them.
    const auto committer = [&](int round) {
        const auto name = "name " + std::to_string(round);
        ds->update_fields([&](morvenic::dataset_fields& f) { f.name = name; });
        auto op = std::make_unique<morvenic::impl::set_name_op>();
        op->name = name;
        ds->stage(std::move(op));
        await(ds->commit(std::string("renamed")));
    };
    const auto stager = [&](int round) {
        auto op = std::make_unique<morvenic::impl::set_description_op>();
        op->description = "description " + std::to_string(round);
        ds->stage(std::move(op));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    const auto reader = [&](int) {
        const auto fields = ds->fields();
        if (fields->id != id || fields->meta_version.empty() || !fields->meta_snapshot) {
            torn_reads.fetch_add(1);
        }
        (void)ds->has_pending_operations();
        (void)ds->pending_operation_count();
    };

    run_together({committer, stager, reader, reader}, 5);

    EXPECT_EQ(torn_reads.load(), 0);
    await(ds->commit(std::string("the rest")));
    EXPECT_FALSE(ds->has_pending_operations());
    EXPECT_EQ(ds->fields()->name.rfind("name ", 0), 0u);
    EXPECT_EQ(ds->fields()->description.rfind("description ", 0), 0u);
}

TEST_F(thread_stress, the_recorder_switches_on_and_off_while_columns_record_through_it)
{
    facade_->add_column("a", int_type());
    await(facade_->append_rows({{"a", int_values({0, 1, 2})}}));
    await(facade_->commit(std::string("first")));
    facade_->start_logging();

    // Column-level updates call the column's hook, which the switch sets and
    // clears on every column at once.
    const auto column_updater = [&](int round) {
        const auto container = facade_->container();
        await(container->get_column(0)->update_row(round % 3, int_value(round)));
    };
    const auto switcher = [&](int) {
        facade_->stop_logging();
        facade_->start_logging();
    };
    const auto recorder = [&](int round) {
        facade_->set_compaction_mode(round % 2 == 0 ? morvenic::compaction_mode::off
                                                    : morvenic::compaction_mode::automatic);
    };

    run_together({column_updater, column_updater, switcher, recorder}, 5);

    // A call recorded while the sessions switch is dropped when its session
    // ends before its record is queued: how many are kept depends on how
    // the threads were scheduled. Once the switching is over, a session
    // records an update through the columns' hooks.
    facade_->stop_logging();
    EXPECT_FALSE(facade_->is_logging());
    const auto before = records().size();
    facade_->start_logging();
    column_updater(0);
    facade_->stop_logging();
    EXPECT_GT(records().size(), before);
}

} // namespace
} // namespace recorder_test
