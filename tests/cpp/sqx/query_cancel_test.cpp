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
#include "nd/array_makers.hpp"
#include "nd/vector_array.hpp"
#include "sqx/executor.hpp"
#include "sqx/functions_registries.hpp"
#include "sqx/memory_column.hpp"
#include "sqx/query_entry.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"

namespace {

using sqx::view_ptr;
using namespace std::chrono_literals;

class plain_dataset final : public heimdall::dataset_view {
public:
    explicit plain_dataset(std::vector<std::shared_ptr<heimdall::column_view>> columns) : columns_(std::move(columns))
    {
    }
    icm::json to_json() const override { return {}; }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t i) const override
    {
        return columns_.at(static_cast<std::size_t>(i));
    }

private:
    std::vector<std::shared_ptr<heimdall::column_view>> columns_;
};

view_ptr five_rows()
{
    return std::make_shared<plain_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{std::make_shared<test_columns::memory_column>(
            "x", nd::impl::make_vector_array(icm::vector<std::int32_t>{1, 2, 3, 4, 5}),
            morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape{})))});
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
    test_support::process_queues queues_;
};

// A started run of any result type, seen only through its cancel.
struct started_run {
    std::function<bool()> cancel;
    std::function<bool()> is_cancelled;
};

template <typename T>
started_run started(async::promise<T> p)
{
    auto held = std::make_shared<async::promise<T>>(std::move(p));
    return {[held] { return held->cancel(); }, [held] { return held->is_cancelled(); }};
}

TEST_F(query_cancel, a_cancelled_run_starts_no_further_stage)
{
    struct row {
        const char* name;
        std::string query;
        // The fewest calls the whole run makes when nothing cancels it.
        int uncancelled_calls;
        std::function<started_run(const std::string&)> start;
    };
    const auto view_entry = [](const std::string& text) {
        return started(sqx::query(text, five_rows(), sqx::options{}, {}));
    };
    const auto prepared_run = [](const std::string& text) {
        return started(test_support::await(sqx::prepare_query(text, five_rows(), {}))->run());
    };
    const auto prepared_batch = [](const std::string& text) {
        const nd::array one_row = nd::make_empty_array(nd::dtype::uint8, icm::shape{1, 1});
        return started(test_support::await(sqx::prepare_query(text, five_rows(), {}))->run_batch(one_row));
    };
    const std::vector<row> cases = {
        {"nested levels through the view entry", nested_levels(8), 8, view_entry},
        {"a filter, then the order keys", "SELECT * WHERE QC_PAUSE(x) >= 0 ORDER BY QC_PAUSE(x)", 2, view_entry},
        {"a prepared run of nested levels", nested_levels(8), 8, prepared_run},
        {"a prepared batch of nested levels", nested_levels(8), 8, prepared_batch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = register_pause();
        auto running = c.start(c.query);
        ASSERT_TRUE(probe->wait_for_first_call());
        running.cancel();
        probe->release();
        ASSERT_TRUE(wait_until_let_go(probe, 2)) << "the run still holds the function";
        // The call that was running when the cancel came is the last one.
        EXPECT_EQ(probe->call_count(), 1) << "of at least " << c.uncancelled_calls << " calls uncancelled";
        EXPECT_TRUE(running.is_cancelled());
    }
}

} // namespace
