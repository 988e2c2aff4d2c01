// Runs cancelled from other threads at random points of their progress,
// beside runs that finish: every run ends, with its whole result or with its
// cancelled error; none starts a call or a read once its cancel returned; and
// none keeps its function or its dataset once it has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/continuation_target.hpp"
#include "async/exception.hpp"
#include "heimdall/dataset_view.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"
#include "sqx/executor/query_queue.hpp"
#include "sqx/functions/functions_registries.hpp"
#include "sqx/memory_column.hpp"
#include "support/eventually.hpp"
#include "support/process_queues.hpp"

namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;
using test_support::eventually_limit;

// Every call of the run's function and every read of its columns passes
// here. The event numbered `hold_at` (none when 0) is held until the
// canceller, having cancelled, lets it go: whatever passes afterwards was
// started after the cancel returned.
struct stop_point {
    // Guards the fields below, which the run's threads, the canceller and the starter share. Only
    // `hold_at` is written without it, before the run starts.
    std::mutex mutex;
    std::condition_variable changed;
    int hold_at = 0;
    int events = 0;
    int events_after_cancel = 0;
    bool held = false;
    bool released = false;
    bool cancel_returned = false;
    bool finished = false;

    void pass()
    {
        std::unique_lock lock(mutex);
        // Counting comes before the comparison, so events are numbered from 1 and a `hold_at` of 0
        // holds none.
        ++events;
        // The flag is read as the event enters, under the lock that sets it. With `hold_at` 3,
        // event 3 enters before the cancel and adds nothing although it leaves afterwards; an
        // event 4 that enters once the flag is set adds one.
        events_after_cancel += cancel_returned ? 1 : 0;
        if (events != hold_at) {
            return;
        }
        held = true;
        changed.notify_all();
        // The wait gives up the lock, so other threads can still pass, and it is bounded, so a
        // canceller that never comes cannot block the run's thread for good.
        changed.wait_for(lock, eventually_limit, [&] { return released; });
    }
    bool wait_until_held_or_finished()
    {
        std::unique_lock lock(mutex);
        // `finished` ends the wait as well, because a run with fewer events than `hold_at` never
        // holds one. The result is false only when the time limit passes first.
        return changed.wait_for(lock, eventually_limit, [&] { return held || finished; });
    }
    void note_cancel_returned()
    {
        std::lock_guard lock(mutex);
        // Both flags change under one lock, so no event can be let go before the cancel is on
        // record.
        cancel_returned = true;
        released = true;
        changed.notify_all();
    }
    void note_finished()
    {
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    }
    int after_cancel()
    {
        std::lock_guard lock(mutex);
        return events_after_cancel;
    }
};

class stop_column final : public test_columns::memory_column {
public:
    stop_column(std::shared_ptr<stop_point> point, std::string name, nd::array rows, morvenic_core::type type)
        : memory_column(std::move(name), std::move(rows), std::move(type))
        , point_(std::move(point))
    {
    }

    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options o,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        // Passing comes before the base call, so a held read has not yet asked for any data.
        point_->pass();
        return memory_column::request_range(start, end, o, std::move(allocator));
    }

private:
    std::shared_ptr<stop_point> point_;
};

using plain_dataset = test_columns::memory_dataset;

// x = 1..5 and the group keys k = 1, 1, 2, 2, 3.
view_ptr five_rows(const std::shared_ptr<stop_point>& point)
{
    // Both columns share one point, so their reads and the function's calls are numbered in one
    // sequence.
    return std::make_shared<plain_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
        std::make_shared<stop_column>(point, "x", nd::impl::make_vector_array(icm::vector<std::int32_t>{1, 2, 3, 4, 5}),
                                      morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape{}))),
        std::make_shared<stop_column>(point, "k", nd::impl::make_vector_array(icm::vector<std::int64_t>{1, 1, 2, 2, 3}),
                                      morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})))});
}

// What a query's run gives: the row count of its (first) view.
using row_count_promise = async::promise<std::int64_t>;

std::int64_t rows_of(const view_ptr& view)
{
    return view->columns_count() == 0 ? 0 : view->get_column_view(0)->size();
}

struct query_kind {
    const char* name;
    // The query, given the name of its function.
    std::function<std::string(const std::string&)> text;
    std::function<row_count_promise(const std::string&, view_ptr)> start;
    std::int64_t rows;
};

row_count_promise through_view_entry(const std::string& text, view_ptr view)
{
    // The promise handed back is the one made by `then`, so a cancel enters at the end of the
    // chain and has to reach the query from there.
    return sqx::query(text, std::move(view), sqx::options{}, {})
        .then([](view_ptr v) { return rows_of(v); }, async::targets::here());
}

row_count_promise through_prepared_batch(const std::string& text, view_ptr view)
{
    auto prepared = sqx::prepare_query(text, std::move(view), {});
    return std::move(prepared).then(
        [](std::shared_ptr<sqx::executor> q) {
            const nd::array one_row = nd::make_empty_array(nd::dtype::uint8, icm::shape{1, 1});
            // One row should give one view. Any other count becomes -1, which no expected row
            // count equals, so the test fails.
            return q->run_batch(one_row).then(
                [](sqx::batch_views views) { return views.size() == 1 ? rows_of(views.front()) : -1; },
                async::targets::here());
        },
        async::targets::here());
}

std::string nested_levels(const std::string& f)
{
    std::string text = "SELECT * WHERE " + f + "(x) >= 0";
    // The loop adds two levels to the first, three in all. The function returns its argument and x
    // is at least 1, so each level keeps all five rows.
    for (int i = 1; i < 3; ++i) {
        text = "SELECT * FROM (" + text + ") WHERE " + f + "(x) >= 0";
    }
    return text;
}

// How the canceller treats a run.
enum class treatment { held_then_cancelled, cancelled_at_random, kept };

struct job {
    std::shared_ptr<stop_point> point;
    row_count_promise running;
    treatment how;
    int delay_us;
    // Set once the canceller is done with the run, so the starter can wait for it before it reads
    // the point's counts.
    std::promise<void> handled;
};

// Hands jobs from a starter to its canceller.
class job_channel {
public:
    void push(std::shared_ptr<job> j)
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(j));
        changed_.notify_all();
    }
    // Null once the starter is done.
    std::shared_ptr<job> pop()
    {
        std::unique_lock lock(mutex_);
        // Jobs still queued when the channel closes are handed out first; null comes only when it
        // is both closed and empty.
        changed_.wait(lock, [&] { return !jobs_.empty() || closed_; });
        if (jobs_.empty()) {
            return nullptr;
        }
        auto j = std::move(jobs_.front());
        jobs_.pop_front();
        return j;
    }
    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<job>> jobs_;
    bool closed_ = false;
};

void cancel_jobs(job_channel& channel)
{
    // The job is dropped at the end of each round, before the next wait in `pop`, so an idle
    // canceller does not keep the last run's point alive.
    while (auto j = channel.pop()) {
        if (j->how == treatment::held_then_cancelled) {
            (void)j->point->wait_until_held_or_finished();
        } else if (j->how == treatment::cancelled_at_random) {
            std::this_thread::sleep_for(std::chrono::microseconds(j->delay_us));
        }
        if (j->how != treatment::kept) {
            j->running.cancel();
        }
        // This must follow the cancel, since it starts the count of late events. It also runs for
        // kept jobs, which have no held event to release.
        j->point->note_cancel_returned();
        j->handled.set_value();
    }
}

class query_cancel_races : public ::testing::Test {
protected:
    test_support::process_queues queues_{2};
};

TEST_F(query_cancel_races, runs_cancelled_at_random_points_end_and_start_nothing_after_their_cancel)
{
    // The last value is the row count of an undisturbed run. The filters keep all five rows; the
    // groups are 1, 2 and 3, of which HAVING leaves 2 and 3.
    const std::vector<query_kind> kinds = {
        {"nested levels", nested_levels, through_view_entry, 5},
        {"a filter, then the order keys",
         [](const std::string& f) { return "SELECT * WHERE " + f + "(x) >= 0 ORDER BY " + f + "(x)"; },
         through_view_entry, 5},
        {"a grouping by a column, then HAVING",
         [](const std::string& f) { return "SELECT k GROUP BY k HAVING " + f + "(k) > 1"; }, through_view_entry, 2},
        {"a prepared batch of nested levels", nested_levels, through_prepared_batch, 5},
    };
    const std::int32_t queue_before = sqx::max_num_parallel_queries();
    // Four starters share two query slots, so a cancel can also meet a run that is still waiting
    // for its turn.
    sqx::set_max_num_parallel_queries(2);

    constexpr int starters = 4;
    constexpr int jobs_per_starter = 30;
    std::atomic<int> cancelled_runs{0};
    std::atomic<int> finished_runs{0};
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<job_channel>> channels;
    // All channels exist before the first thread starts, and each lives behind its own pointer, so
    // growing the vector does not move a channel that a thread refers to.
    for (int s = 0; s < starters; ++s) {
        channels.push_back(std::make_unique<job_channel>());
    }
    for (int s = 0; s < starters; ++s) {
        threads.emplace_back([&channel = *channels[static_cast<std::size_t>(s)]] { cancel_jobs(channel); });
        threads.emplace_back([&, s] {
            auto& channel = *channels[static_cast<std::size_t>(s)];
            // The seed is fixed for each starter, so the kinds, treatments and delays repeat from
            // one execution to the next; only the timing of the threads varies.
            std::mt19937 random(static_cast<std::uint32_t>(1234 + s));
            for (int n = 0; n < jobs_per_starter; ++n) {
                const auto& kind = kinds[random() % kinds.size()];
                SCOPED_TRACE(kind.name);
                // The name is unique to the run, such as "QCS_STOP_2_17", because the registry is
                // shared by all starters running at once.
                const std::string function = "QCS_STOP_" + std::to_string(s) + "_" + std::to_string(n);
                auto point = std::make_shared<stop_point>();
                // Relies on `treatment` having exactly three values numbered from 0; a fourth
                // would never be drawn.
                const auto how = static_cast<treatment>(random() % 3);
                if (how == treatment::held_then_cancelled) {
                    // Past the run's last event the run simply finishes.
                    point->hold_at = 1 + static_cast<int>(random() % 12);
                }
                // The function must be registered before the run starts, as the query's text names
                // it. Its copy of `point` is one of the owners that must be gone at the end.
                sqx::impl::global_functions_registry::instance().add(
                    function,
                    sqx::impl::user_function{1, std::function<nd::array(const nd::array&)>([point](const nd::array& x) {
                                                 point->pass();
                                                 return x;
                                             }),
                                             true});
                auto j = std::make_shared<job>();
                j->point = point;
                j->how = how;
                j->delay_us = static_cast<int>(random() % 300);
                j->running = kind.start(kind.text(function), five_rows(point));
                // Both futures are taken before the push, because afterwards the canceller works
                // on the job from its own thread.
                auto outcome = async::to_std_future(j->running);
                auto handled = j->handled.get_future();
                channel.push(j);
                // Gives up the starter's share of the job, which owns the point, so that the use
                // count can fall to 1 below.
                j.reset();
                std::optional<std::int64_t> rows;
                bool cancelled = false;
                if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                    ADD_FAILURE() << "the run did not end";
                    // Leaving the loop still reaches `close`, so the canceller is told that no
                    // more jobs come.
                    break;
                }
                try {
                    rows = outcome.get();
                } catch (const async::operation_cancelled&) {
                    cancelled = true;
                }
                // Wakes a canceller that waits for a held event the run never reached; without it
                // the next line would last until that wait timed out.
                point->note_finished();
                // From here on the cancel has returned and is on record.
                handled.wait();
                if (cancelled) {
                    // A kept run has nobody to cancel it, so a cancelled outcome would be an
                    // error. The reverse is allowed: a cancel may come too late, and then the run
                    // must give all its rows.
                    EXPECT_NE(how, treatment::kept);
                    ++cancelled_runs;
                } else {
                    EXPECT_EQ(rows, kind.rows);
                    ++finished_runs;
                }
                // A run that finished whole is not judged here, since its cancel may have come
                // after its last event.
                if (how == treatment::held_then_cancelled && cancelled) {
                    EXPECT_EQ(point->after_cancel(), 0) << "held at event " << point->hold_at;
                }
                // The registry's copy of the function owns the point too, so it goes before the
                // use count is checked.
                sqx::impl::global_functions_registry::instance().remove(function);
                // The function and the dataset are all that hold the point.
                EXPECT_TRUE(test_support::eventually([&] { return point.use_count() == 1; }))
                    << "the ended run still holds its function or its dataset";
            }
            channel.close();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Both outcomes were met, so the test saw cancels land mid-run.
    EXPECT_GT(cancelled_runs.load(), 0);
    EXPECT_GT(finished_runs.load(), 0);
    // A count of zero is not put back, so the setting of 2 then stays for later tests.
    if (queue_before > 0) {
        sqx::set_max_num_parallel_queries(queue_before);
    }
}

// A grouping's shared fold state holds what the grouping read, its key
// column among it: it goes with the grouping's result, not with the next
// grouping some later query makes.
TEST_F(query_cancel_races, a_grouped_result_lets_its_dataset_go_as_it_ends)
{
    // Of the groups 1, 2 and 3, the first query returns all, the second keeps 2 and 3, and the
    // last keeps 1 and 2.
    const std::vector<std::pair<std::string, std::int64_t>> queries = {
        {"SELECT k GROUP BY k", 3},
        {"SELECT k, x GROUP BY k HAVING k > 1", 2},
        {"SELECT * FROM (SELECT k, x GROUP BY k) WHERE k < 3", 2},
    };
    for (const auto& [text, rows] : queries) {
        SCOPED_TRACE(text);
        auto point = std::make_shared<stop_point>();
        // Watches the dataset without owning it, so the test itself does not keep it alive.
        std::weak_ptr<heimdall::dataset_view> dataset;
        {
            auto view = five_rows(point);
            dataset = view;
            // The view is moved into the query, leaving the test no share of its own, and `result`
            // dies with this block, before the check, because the result may itself hold on to the
            // dataset.
            auto result = async::to_std_future(sqx::query(text, std::move(view), sqx::options{}, {})).get();
            EXPECT_EQ(rows_of(result), rows);
        }
        EXPECT_TRUE(test_support::eventually([&] { return dataset.expired() && point.use_count() == 1; }))
            << "the ended grouping still holds its dataset";
    }
}

} // namespace
