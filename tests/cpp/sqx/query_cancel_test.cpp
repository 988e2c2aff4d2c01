// A query cancelled while it computes stops at the stage it is in: no later
// stage, sub-query level or batch starts, whichever entry point started it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "heimdall/dataset_view.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"
#include "sqx/executor/query_queue.hpp"
#include "sqx/functions/functions_registries.hpp"
#include "sqx/memory_column.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"
#include "support/read_gate.hpp"

namespace {

using sqx::view_ptr;
using namespace std::chrono_literals;

using plain_dataset = test_columns::memory_dataset;

using test_support::read_gate;

class gated_column final : public test_columns::memory_column {
public:
    gated_column(std::shared_ptr<read_gate> gate, bool holds, std::string name, nd::array rows,
                 morvenic_core::type type)
        : memory_column(std::move(name), std::move(rows), std::move(type))
        , gate_(std::move(gate))
        , holds_(holds)
    {
    }

    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options o,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        gate_->pass(holds_);
        return memory_column::request_range(start, end, o, std::move(allocator));
    }

private:
    std::shared_ptr<read_gate> gate_;
    bool holds_;
};

// The rows x = 1..5 and the group keys k = 1, 1, 2, 2, 3, whose reads pass
// `gate`.
view_ptr five_rows(const std::shared_ptr<read_gate>& gate = std::make_shared<read_gate>())
{
    return std::make_shared<plain_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
        std::make_shared<gated_column>(gate, false, "x",
                                       nd::impl::make_vector_array(icm::vector<std::int32_t>{1, 2, 3, 4, 5}),
                                       morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape{}))),
        std::make_shared<gated_column>(gate, true, "k",
                                       nd::impl::make_vector_array(icm::vector<std::int64_t>{1, 1, 2, 2, 3}),
                                       morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})))});
}

// The registered function "QC_PAUSE": returns its argument, counts its calls,
// and holds its first call until the test lets it go, so that a cancel lands
// while the run is computing. The function (and its copies in compiled
// queries) keeps the probe alive: once the run has let go of everything, only
// the registry and the test hold it.
struct pause_probe {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    // The calls that started once the cancel had returned.
    int calls_after_cancel = 0;
    bool cancel_returned = false;
    bool released = false;

    int call_count()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    bool wait_for_first_call()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return calls > 0; });
    }
    int calls_after_cancel_count()
    {
        std::lock_guard lock(mutex);
        return calls_after_cancel;
    }
    void note_cancel_returned()
    {
        std::lock_guard lock(mutex);
        cancel_returned = true;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

std::shared_ptr<pause_probe> register_pause()
{
    auto probe = std::make_shared<pause_probe>();
    sqx::impl::global_functions_registry::instance().add(
        "QC_PAUSE", sqx::impl::user_function{1, std::function<nd::array(const nd::array&)>([probe](const nd::array& x) {
                                                 std::unique_lock lock(probe->mutex);
                                                 ++probe->calls;
                                                 probe->calls_after_cancel += probe->cancel_returned ? 1 : 0;
                                                 probe->changed.notify_all();
                                                 probe->changed.wait_for(lock, 20s, [&] { return probe->released; });
                                                 return x;
                                             }),
                                             true});
    return probe;
}

// Waits until the run has dropped every copy of the function: `holders` is
// what holds the probe when no run does.
bool wait_until_let_go(const std::shared_ptr<pause_probe>& probe, long holders)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (probe.use_count() > holders) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Every level filters through the function once; the innermost level runs
// first and each outer one only once the level inside has its view.
std::string nested_levels(int levels)
{
    std::string text = "SELECT * WHERE QC_PAUSE(x) >= 0";
    for (int i = 1; i < levels; ++i) {
        text = "SELECT * FROM (" + text + ") WHERE QC_PAUSE(x) >= 0";
    }
    return text;
}

class query_cancel : public ::testing::Test {
    // One worker: the chunks of a stage run one after the other, so a call
    // that starts after the cancel belongs to a stage started after it.
    test_support::process_queues queues_{1};
};

// A started run of any result type, seen only through its cancel.
struct started_run {
    std::function<bool()> cancel;
    std::function<bool()> is_cancelled;
    // Waits for the run's result and drops it.
    std::function<void()> finish;
};

template <typename T>
started_run started(async::promise<T> p)
{
    auto held = std::make_shared<async::promise<T>>(std::move(p));
    return {[held] { return held->cancel(); }, [held] { return held->is_cancelled(); },
            [held] { (void)test_support::await(std::move(*held)); }};
}

TEST_F(query_cancel, a_cancelled_run_starts_no_further_stage)
{
    // What holds the run while the cancel comes: the function's first call
    // (on a worker), or the first read of the column (on the thread of the
    // stage that reads it).
    enum class held_at { function_call, column_read };
    struct row {
        const char* name;
        std::string query;
        // The fewest calls of the function the whole run makes when nothing
        // cancels it.
        int uncancelled_calls;
        std::function<started_run(const std::string&, view_ptr)> start;
        held_at held = held_at::function_call;
        // The run calls the function one stage at a time, so the call that
        // was running when the cancel came is the only one.
        bool one_call_at_a_time = false;
        // The run has statements whose stages go on beside the one held: a
        // stage that had passed its cancel check on the main queue as the
        // cancel came still starts its column reads, maybe after the cancel
        // returned, so only the function's calls (behind the held one on the
        // worker) are counted.
        bool stages_beside = false;
    };
    const auto view_entry = [](const std::string& text, view_ptr view) {
        return started(sqx::query(text, std::move(view), sqx::options{}, {}));
    };
    const auto prepared_run = [](const std::string& text, view_ptr view) {
        return started(test_support::await(sqx::prepare_query(text, std::move(view), {}))->run());
    };
    const auto prepared_batch = [](const std::string& text, view_ptr view) {
        const nd::array one_row = nd::make_empty_array(nd::dtype::uint8, icm::shape{1, 1});
        return started(test_support::await(sqx::prepare_query(text, std::move(view), {}))->run_batch(one_row));
    };
    constexpr auto function_call = held_at::function_call;
    constexpr auto column_read = held_at::column_read;
    const std::vector<row> cases = {
        {"nested levels through the view entry", nested_levels(8), 8, view_entry, function_call, true},
        {"a filter, then the order keys", "SELECT * WHERE QC_PAUSE(x) >= 0 ORDER BY QC_PAUSE(x)", 2, view_entry,
         function_call, true},
        {"a prepared run of nested levels", nested_levels(8), 8, prepared_run, function_call, true},
        {"a prepared batch of nested levels", nested_levels(8), 8, prepared_batch, function_call, true},
        {"a filter, then the top rows", "SELECT * WHERE QC_PAUSE(x) >= 0 ORDER BY QC_PAUSE(x) LIMIT 2", 2, view_entry},
        {"a filter, then a grouping by a computed key", "SELECT x WHERE QC_PAUSE(x) >= 0 GROUP BY QC_PAUSE(x)", 2,
         view_entry},
        {"a grouping by a computed key, then HAVING", "SELECT x GROUP BY QC_PAUSE(x) HAVING QC_PAUSE(x) > 0", 2,
         view_entry},
        {"a filter and a grouping, then HAVING", "SELECT x WHERE QC_PAUSE(x) >= 0 GROUP BY x HAVING QC_PAUSE(x) > 0", 2,
         view_entry},
        {"a filter, then DISTINCT", "SELECT DISTINCT QC_PAUSE(x) AS y WHERE QC_PAUSE(x) >= 0", 2, view_entry},
        {"a filter, then DISTINCT and its window", "SELECT DISTINCT QC_PAUSE(x) AS y WHERE QC_PAUSE(x) >= 0 LIMIT 2", 2,
         view_entry},
        {"a filter, then a sample", "SELECT * WHERE QC_PAUSE(x) >= 0 SAMPLE BY QC_PAUSE(x) LIMIT 3", 2, view_entry},
        {"the statements of a union", "SELECT * WHERE QC_PAUSE(x) >= 0 UNION SELECT * WHERE QC_PAUSE(x) >= 0", 2,
         view_entry, function_call, false, true},
        {"a union, then its order",
         "(SELECT * WHERE QC_PAUSE(x) >= 0) UNION ALL (SELECT * WHERE x > 2) ORDER BY QC_PAUSE(x)", 2, view_entry,
         function_call, false, true},
        {"a grouping by a column, then HAVING", "SELECT k GROUP BY k HAVING QC_PAUSE(k) > 1", 1, view_entry,
         column_read},
        {"a grouping by a column, then DISTINCT", "SELECT DISTINCT QC_PAUSE(k) AS y GROUP BY k", 1, view_entry,
         column_read},
        {"a prepared grouping by a column, then HAVING", "SELECT k GROUP BY k HAVING QC_PAUSE(k) > 1", 1, prepared_run,
         column_read},
    };
    const auto run_case = [&](const row& c) {
        {
            // Uncancelled, the run reaches the later stages the case is about.
            auto probe = register_pause();
            probe->release();
            c.start(c.query, five_rows()).finish();
            ASSERT_TRUE(wait_until_let_go(probe, 2)) << "the uncancelled run still holds the function";
            EXPECT_GE(probe->call_count(), c.uncancelled_calls) << "uncancelled";
        }
        auto probe = register_pause();
        auto gate = std::make_shared<read_gate>();
        if (c.held == column_read) {
            gate->arm();
            probe->release();
        }
        auto running = c.start(c.query, five_rows(gate));
        ASSERT_TRUE(c.held == column_read ? gate->wait_until_entered() : probe->wait_for_first_call());
        running.cancel();
        probe->note_cancel_returned();
        gate->note_cancel_returned();
        probe->release();
        gate->release();
        ASSERT_TRUE(wait_until_let_go(probe, 2)) << "the run still holds the function";
        EXPECT_EQ(probe->calls_after_cancel_count(), 0)
            << "of at least " << c.uncancelled_calls << " calls uncancelled";
        if (!c.stages_beside) {
            EXPECT_EQ(gate->reads_after_cancel_count(), 0);
        }
        if (c.one_call_at_a_time) {
            EXPECT_EQ(probe->call_count(), 1);
        }
        EXPECT_TRUE(running.is_cancelled());
    };
    // The roads a run starts on: on the caller while the process has no
    // parallel-query queue (it has none until something makes it, and it is
    // never removed), and as a task of a queue of one or of three workers,
    // where the cancel can land while the start still runs on the worker.
    const std::int32_t queue_before = sqx::max_num_parallel_queries();
    std::vector<std::int32_t> roads;
    if (queue_before == 0) {
        roads.push_back(0);
    }
    roads.push_back(1);
    roads.push_back(3);
    for (const std::int32_t queue_workers : roads) {
        SCOPED_TRACE(queue_workers == 0 ? std::string("no queue") : std::to_string(queue_workers) + " queue workers");
        if (queue_workers > 0) {
            sqx::set_max_num_parallel_queries(queue_workers);
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Without the queue the first read runs inside the start, on
            // this thread, before anyone could cancel.
            if (queue_workers == 0 && c.held == column_read) {
                continue;
            }
            run_case(c);
        }
    }
    if (queue_before > 0) {
        sqx::set_max_num_parallel_queries(queue_before);
    }
}

} // namespace
