// A join query, or its EXPLAIN, cancelled while one side's keys are read
// reads no further keys and starts no merge; a FROM name cancelled while it
// opens settles the query at once, and the open completes for the cache.
// The next query over the same sources answers as a plain model of the join.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/exception.hpp"
#include "async/main_queue.hpp"
#include "base/logger.hpp"
#include "from_fixture.hpp"
#include "nd/kinds/array_makers.hpp"
#include "sqx/compile/executor_errors.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"
#include "sqx/executor/query_source_registry.hpp"
#include "sqx/executor/source_cache.hpp"
#include "sqx/memory_column.hpp"
#include "support/eventually.hpp"
#include "support/process_queues.hpp"
#include "support/read_gate.hpp"

namespace from_test {
namespace {

using namespace std::chrono_literals;
using pairs_t = std::vector<std::pair<std::int64_t, std::int64_t>>;

using test_support::read_gate;

class gated_column final : public test_columns::memory_column {
public:
    gated_column(std::shared_ptr<read_gate> gate, std::string label, bool holds, std::string name, nd::array rows)
        : memory_column(std::move(name), std::move(rows), int_type())
        , gate_(std::move(gate))
        , label_(std::move(label))
        , holds_(holds)
    {
    }

    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options o,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        gate_->pass(label_, holds_);
        return memory_column::request_range(start, end, o, std::move(allocator));
    }

private:
    std::shared_ptr<read_gate> gate_;
    std::string label_;
    bool holds_;
};

// The test's FROM names, offered to the process's registry by one opener
// registered once: every open of a name calls its recipe.
class named_sources {
public:
    using recipe = std::function<async::promise<view_ptr>()>;

    static named_sources& instance()
    {
        static named_sources* sources = [] {
            auto* s = new named_sources;
            sqx::query_source_registry::instance().add(
                [s](const std::string& name, const sqx::query_source_registry::parameters&) { return s->open(name); });
            return s;
        }();
        return *sources;
    }

    // A fresh name for `open`.
    std::string add(const std::string& label, recipe open)
    {
        const std::string name = "join-cancel-" + label + "-" + base::random_string(10, "0123456789abcdef");
        std::lock_guard lock(mutex_);
        recipes_.emplace(name, std::move(open));
        return name;
    }
    void remove(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        recipes_.erase(name);
    }

private:
    async::promise<view_ptr> open(const std::string& name)
    {
        recipe found;
        {
            std::lock_guard lock(mutex_);
            const auto it = recipes_.find(name);
            if (it == recipes_.end()) {
                return async::make_error_promise<view_ptr>(
                    std::make_exception_ptr(std::runtime_error("not a join-cancel source")));
            }
            found = it->second;
        }
        return found();
    }

    std::mutex mutex_;
    std::map<std::string, recipe> recipes_;
};

// The keys of both sides, with duplicates on both and keys on one side only.
const std::vector<std::int64_t> left_keys = {3, 1, 2, 2, 5, 2};
const std::vector<std::int64_t> right_keys = {2, 4, 2, 3, 7};

// A source of key column "k" and row-number column `rows_name`, made anew
// by every open, whose reads pass `gate` as "<label>.<column>"; the left
// side's keys may be held.
view_ptr gated_source(const std::shared_ptr<read_gate>& gate, const std::string& label,
                      const std::vector<std::int64_t>& keys, const std::string& rows_name)
{
    const auto n = static_cast<std::int64_t>(keys.size());
    return std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
        std::make_shared<gated_column>(gate, label + ".k", label == "left", "k", int_values(keys)),
        std::make_shared<gated_column>(gate, label + "." + rows_name, false, rows_name, int_values(counting(n)))});
}

// Two fresh names whose every open makes the sides anew over the given
// keys, their reads passing one gate; the names go with the object.
struct join_sources {
    std::shared_ptr<read_gate> gate = std::make_shared<read_gate>();
    std::string left;
    std::string right;

    explicit join_sources(const std::vector<std::int64_t>& left_side = left_keys,
                          const std::vector<std::int64_t>& right_side = right_keys)
    {
        auto& sources = named_sources::instance();
        left = sources.add("left", [g = gate, left_side] {
            return async::make_fulfilled_promise(gated_source(g, "left", left_side, "l"));
        });
        right = sources.add("right", [g = gate, right_side] {
            return async::make_fulfilled_promise(gated_source(g, "right", right_side, "r"));
        });
    }
    join_sources(const join_sources&) = delete;
    join_sources& operator=(const join_sources&) = delete;
    ~join_sources()
    {
        named_sources::instance().remove(left);
        named_sources::instance().remove(right);
    }

    // `query` with its "{L}" and "{R}" naming the two sides.
    std::string in(std::string query) const
    {
        query.replace(query.find("{L}"), 3, "\"" + left + "\"");
        query.replace(query.find("{R}"), 3, "\"" + right + "\"");
        return query;
    }
};

// The model: (left row, right row) for every pair of equal keys, and with
// `keep_left` every left row without a partner against -1; sorted.
pairs_t model_join(const std::vector<std::int64_t>& left, const std::vector<std::int64_t>& right, bool keep_left)
{
    pairs_t out;
    for (std::size_t i = 0; i < left.size(); ++i) {
        bool matched = false;
        for (std::size_t j = 0; j < right.size(); ++j) {
            if (left[i] == right[j]) {
                out.emplace_back(static_cast<std::int64_t>(i), static_cast<std::int64_t>(j));
                matched = true;
            }
        }
        if (!matched && keep_left) {
            out.emplace_back(static_cast<std::int64_t>(i), -1);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

pairs_t joined_pairs(const heimdall::dataset_view& view)
{
    const auto l = ints_of(view, "l");
    const auto r = ints_of(view, "r");
    EXPECT_EQ(l.size(), r.size());
    pairs_t out;
    for (std::size_t i = 0; i < std::min(l.size(), r.size()); ++i) {
        out.emplace_back(l[i], r[i]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the merge's duration lines: one per merge that ran.
class merge_lines final : public base::logger_adapter {
public:
    std::string name() const override { return "join_cancel_test"; }
    bool wants(int, std::string_view logger) const noexcept override { return logger == "morvenic.sqx"; }
    void log(int, const std::string&, const std::string& text) override
    {
        if (text.rfind("join duration: ", 0) == 0) {
            merges.fetch_add(1);
        }
    }
    std::atomic<int> merges{0};
};

struct kept_merges {
    std::shared_ptr<merge_lines> sink = std::make_shared<merge_lines>();
    kept_merges() { base::logger_registry::add(sink); }
    ~kept_merges() { base::logger_registry::remove(sink->name()); }
    kept_merges(const kept_merges&) = delete;
    kept_merges& operator=(const kept_merges&) = delete;
};

// A started run seen through its cancel; `finish` waits for it and gives
// its rows as pairs (none for an explain), or throws its error.
struct started_run {
    std::function<void()> cancel;
    std::function<pairs_t()> finish;
};

template <typename T, typename Read>
started_run started(async::promise<T> p, Read read)
{
    auto held = std::make_shared<async::promise<T>>(std::move(p));
    return {[held] { held->cancel(); }, [held, read] { return read(await(std::move(*held))); }};
}

// Waits until nothing but the test holds `gate`: every view, column, task
// and continuation of the runs over its sources is gone.
bool wait_until_let_go(const std::shared_ptr<read_gate>& gate, long holders)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (gate.use_count() > holders) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

using start_function = std::function<started_run(const std::string&)>;

const auto view_rows = [](const view_ptr& view) { return joined_pairs(*view); };

const start_function query_entry = [](const std::string& text) {
    return started(sqx::query(text, sqx::options{}, {}), view_rows);
};
const start_function prepared_run = [](const std::string& text) {
    auto executor = await(sqx::prepare_query(text, nullptr, {}));
    return started(executor->run(), view_rows);
};
const start_function prepared_batch = [](const std::string& text) {
    auto executor = await(sqx::prepare_query(text, nullptr, {}));
    const nd::array one_row = nd::make_empty_array(nd::dtype::uint8, icm::shape{1, 1});
    return started(executor->run_batch(one_row), [](const sqx::batch_views& views) {
        EXPECT_EQ(views.size(), 1u);
        return views.empty() ? pairs_t{} : joined_pairs(*views.front());
    });
};
const start_function explain = [](const std::string& text) {
    auto executor = await(sqx::prepare_query(text, nullptr, {}));
    return started(executor->explain(), [](const sqx::explain_query_result& plan) {
        EXPECT_NE(plan.text.find("Seq Scan on dataset"), std::string::npos) << plan.text;
        return pairs_t{};
    });
};

class join_cancel : public ::testing::Test {
    // A main-queue thread of the test's own, so that a held read holds the
    // stage, not the test.
    test_support::process_queues queues_{2};
};

TEST_F(join_cancel, a_join_cancelled_while_its_keys_are_read_reads_no_further_keys_and_merges_nothing)
{
    kept_merges log;
    struct row {
        const char* name;
        // With "{L}" and "{R}" for the two names.
        std::string query;
        start_function start;
        bool keep_left = false;
        bool gives_rows = true;
    };
    const std::string inner = "SELECT a.l, b.r FROM {L} AS a JOIN {R} AS b ON a.k = b.k";
    const std::vector<row> cases = {
        {"a query", inner, query_entry},
        {"a prepared run of a left join", "SELECT a.l, b.r FROM {L} AS a LEFT JOIN {R} AS b ON a.k = b.k", prepared_run,
         true},
        {"a prepared batch", inner, prepared_batch},
        {"a join over a filtered sub-query",
         "SELECT a.l, b.r FROM (SELECT * FROM {L} WHERE l >= 0) AS a JOIN {R} AS b ON a.k = b.k", query_entry},
        {"an explain", inner, explain, false, false},
        {"an explain of a filtered join", inner + " WHERE a.l > 0", explain, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pairs_t expected = c.gives_rows ? model_join(left_keys, right_keys, c.keep_left) : pairs_t{};
        {
            // Uncancelled, the run reads both sides' keys and merges them.
            join_sources plain;
            const long holders = plain.gate.use_count();
            const int merges_before = log.sink->merges.load();
            EXPECT_EQ(c.start(plain.in(c.query)).finish(), expected);
            EXPECT_EQ(log.sink->merges.load() - merges_before, 1) << "uncancelled";
            EXPECT_GE(plain.gate->reads_of("left.k"), 1);
            EXPECT_GE(plain.gate->reads_of("right.k"), 1);
            ASSERT_TRUE(wait_until_let_go(plain.gate, holders)) << "the uncancelled run still holds the sources";
        }

        join_sources held;
        const long holders = held.gate.use_count();
        const int merges_before = log.sink->merges.load();
        held.gate->arm();
        {
            auto running = c.start(held.in(c.query));
            ASSERT_TRUE(held.gate->wait_until_entered());
            running.cancel();
            held.gate->note_cancel_returned();
            held.gate->release();
            EXPECT_THROW(running.finish(), async::operation_cancelled);
        }
        ASSERT_TRUE(wait_until_let_go(held.gate, holders)) << "the cancelled run still holds the sources";
        EXPECT_EQ(held.gate->reads_after_cancel_count(), 0);
        EXPECT_EQ(held.gate->reads_of("right.k"), 0);
        EXPECT_EQ(log.sink->merges.load() - merges_before, 0);
        EXPECT_EQ(async::general_bg_queue().pending_count(), 0u);

        // The next query over the same sources answers in full.
        EXPECT_EQ(query_entry(held.in(inner)).finish(), model_join(left_keys, right_keys, false));
    }
}

// Lets the main queue run what is queued on it, and what that queues in
// turn.
void drain_main_queue()
{
    for (int pass = 0; pass < 3; ++pass) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        async::current_main_queue().submit([done] { done->set_value(); });
        finished.wait();
    }
}

// The first open of a name waits on a handle the test keeps; later ones
// give the source at once.
struct held_open {
    std::mutex mutex;
    std::condition_variable changed;
    int opens = 0;
    std::optional<async::handle_base<view_ptr>> first;

    async::promise<view_ptr> open(const std::shared_ptr<read_gate>& gate)
    {
        std::lock_guard lock(mutex);
        ++opens;
        changed.notify_all();
        if (opens > 1) {
            return async::make_fulfilled_promise(gated_source(gate, "left", left_keys, "l"));
        }
        auto [handle, answer] = async::make_promise_handle<view_ptr>();
        first = std::move(handle);
        return std::move(answer);
    }
    bool wait_for_first_open()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return first.has_value(); });
    }
    int open_count()
    {
        std::lock_guard lock(mutex);
        return opens;
    }
};

TEST_F(join_cancel, a_run_cancelled_while_its_source_opens_settles_at_once_and_the_open_completes_for_the_cache)
{
    for (const bool open_fails : {false, true}) {
        SCOPED_TRACE(open_fails ? "the open fails after the cancel" : "the open succeeds after the cancel");
        auto gate = std::make_shared<read_gate>();
        auto opening = std::make_shared<held_open>();
        auto& sources = named_sources::instance();
        const auto name = sources.add("opening", [gate, opening] { return opening->open(gate); });
        auto executor = await(sqx::prepare_query("SELECT l FROM \"" + name + "\" WHERE l > 1", nullptr, {}));
        auto running = executor->run();
        ASSERT_TRUE(opening->wait_for_first_open());
        running.cancel();
        gate->note_cancel_returned();
        // Settled while the open is still under way: the test holds the open
        // until after this wait, whose limit only ends a hang.
        EXPECT_THROW((void)await(std::move(running), test_support::eventually_limit), async::operation_cancelled);

        // A lookup made while the open is held shares it, and sees it end
        // only once the cache has stored or forgotten it: after a failed
        // open, every opener the process has registered is asked in turn
        // before the resolution fails.
        const sqx::source_cache::key key{name, executor->parameters_for(name)};
        auto shared = executor->opened_sources().get_or_open(key, [] {
            return async::make_error_promise<view_ptr>(
                std::make_exception_ptr(std::runtime_error("the cache held no open in flight")));
        });
        if (open_fails) {
            opening->first->set_exception(std::make_exception_ptr(std::runtime_error("the open failed")));
            EXPECT_THROW((void)await(std::move(shared), test_support::eventually_limit), sqx::source_not_found);
        } else {
            const auto view = gated_source(gate, "left", left_keys, "l");
            opening->first->set_value(view);
            EXPECT_EQ(await(std::move(shared), test_support::eventually_limit), view);
        }
        drain_main_queue();
        EXPECT_EQ(gate->reads_after_cancel_count(), 0);
        // The cache holds the whole view, or nothing when the open failed.
        EXPECT_EQ(executor->opened_sources().size(), open_fails ? 0u : 1u);

        // The next run of the same executor answers, opening again only
        // after a failed open.
        EXPECT_EQ(ints_of(*await(executor->run()), "l"), (std::vector<std::int64_t>{2, 3, 4, 5}));
        EXPECT_EQ(opening->open_count(), open_fails ? 2 : 1);
        sources.remove(name);
    }
}

// How one cancelled run ended.
enum class ending { finished, cancelled, failed, hung };

ending ending_of(const std::function<pairs_t()>& finish)
{
    try {
        (void)finish();
        return ending::finished;
    } catch (const async::operation_cancelled&) {
        return ending::cancelled;
    } catch (const std::runtime_error& e) {
        return std::string(e.what()) == "promise did not complete in time" ? ending::hung : ending::failed;
    } catch (...) {
        return ending::failed;
    }
}

TEST_F(join_cancel, join_runs_cancelled_at_random_moments_from_several_threads_settle_and_leave_nothing_running)
{
    std::vector<std::int64_t> left(400);
    std::vector<std::int64_t> right(300);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = static_cast<std::int64_t>(i % 23);
    }
    for (std::size_t i = 0; i < right.size(); ++i) {
        right[i] = static_cast<std::int64_t>((i * 7) % 29);
    }
    join_sources sides(left, right);
    const std::string inner = sides.in("SELECT a.l, b.r FROM {L} AS a JOIN {R} AS b ON a.k = b.k");
    const std::vector<std::pair<std::string, start_function>> runs = {
        {inner, query_entry},
        {sides.in("SELECT a.l, b.r FROM {L} AS a LEFT JOIN {R} AS b ON a.k = b.k"), prepared_run},
        {inner + " WHERE a.l >= 0", prepared_batch},
        {inner, explain},
    };
    const pairs_t expected = model_join(left, right, false);
    const long holders = sides.gate.use_count();

    constexpr int threads = 3;
    constexpr int rounds = 24;
    std::vector<std::map<ending, int>> endings(threads);
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 3u);
            for (int round = 0; round < rounds; ++round) {
                if (round % 4 == 3) {
                    // Uncancelled, between the cancelled ones: still whole.
                    wrong[static_cast<std::size_t>(t)] += query_entry(inner).finish() == expected ? 0 : 1;
                    continue;
                }
                const auto& [text, start] = runs[static_cast<std::size_t>(round + t) % runs.size()];
                auto running = start(text);
                // A run takes about two milliseconds here (more under a
                // sanitizer): the cancel lands before, during or after its
                // key reads and merge.
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 2500));
                running.cancel();
                ++endings[static_cast<std::size_t>(t)][ending_of(running.finish)];
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(endings[static_cast<std::size_t>(t)].count(ending::failed), 0u);
        EXPECT_EQ(endings[static_cast<std::size_t>(t)].count(ending::hung), 0u);
        EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0);
    }
    EXPECT_TRUE(wait_until_let_go(sides.gate, holders)) << "a cancelled run still holds the sources";
    EXPECT_EQ(async::general_bg_queue().pending_count(), 0u);
    EXPECT_EQ(query_entry(inner).finish(), expected);
}

} // namespace
} // namespace from_test
