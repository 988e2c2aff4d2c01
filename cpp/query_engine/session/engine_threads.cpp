#include "query_engine/session/engine_threads.hpp"

#include <algorithm>
#include <any>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "base/assert.hpp"
#include "base/atfork_handler.hpp"
#include "base/system_resources.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/parallel/task_scheduler.hpp"
#include "query_engine/session/engine_memory.hpp"
#include "query_engine/session/messages.hpp"
#include "query_engine/session/query_queue.hpp"

namespace query_engine {

std::int32_t engine_thread_limit()
{
    return std::max(base::cpu_count(), 1);
}

engine_thread_budget::engine_thread_budget(std::int32_t limit) noexcept : limit_(std::max(limit, 1)) {}

void engine_thread_budget::enter() noexcept
{
    std::lock_guard lock(mutex_);
    ++in_use_;
}

std::int32_t engine_thread_budget::take(std::int32_t wanted) noexcept
{
    std::lock_guard lock(mutex_);
    const std::int32_t taken = std::clamp(limit_ - in_use_, 0, std::max(wanted, 0));
    in_use_ += taken;
    if (taken > 0) {
        peak_taken_ = std::max(peak_taken_, in_use_);
    }
    return taken;
}

void engine_thread_budget::give_back(std::int32_t count) noexcept
{
    std::lock_guard lock(mutex_);
    // Every thread handed back was entered or taken: a hand-back of more is
    // a thread counted back twice, which would let later queries take more
    // than the limit. A forked child's reset() cannot meet one either: the
    // engine's threads run no Python code, so the forking thread is never
    // one of them, and no other thread lives on in the child.
    base::check_invariant(count >= 0 && count <= in_use_,
                          "engine threads are handed back no more often than they were entered or taken");
    in_use_ -= count;
}

void engine_thread_budget::reset() noexcept
{
    std::lock_guard lock(mutex_);
    in_use_ = 0;
}

std::int32_t engine_thread_budget::in_use() const noexcept
{
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::int32_t engine_thread_budget::peak_taken() const noexcept
{
    std::lock_guard lock(mutex_);
    return peak_taken_;
}

namespace {

// The process-wide budget with its fork handler: a forked child runs none of
// the parent's queries, so it starts from an empty count.
struct process_budget final : base::atfork_handler {
    process_budget() : budget(engine_thread_limit()) {}
    void child(std::any) override { budget.reset(); }
    engine_thread_budget budget;
};

} // namespace

engine_thread_budget& engine_threads()
{
    // Never destroyed: a query may still end while statics are torn down.
    static auto* const made = [] {
        auto shared = new std::shared_ptr<process_budget>(std::make_shared<process_budget>());
        base::register_atfork_handler(*shared);
        return shared;
    }();
    return (*made)->budget;
}

std::int32_t wanted_engine_threads(std::int64_t rows) noexcept
{
    if (rows <= rows_per_engine_thread) {
        return 1;
    }
    const std::int64_t wanted = (rows + rows_per_engine_thread - 1) / rows_per_engine_thread;
    return static_cast<std::int32_t>(std::min<std::int64_t>(wanted, std::numeric_limits<std::int32_t>::max()));
}

namespace {

// Which query runs in which database. Reached only through `with`, which
// holds the lock for the whole access.
class threads_registry {
public:
    template <typename F>
    auto with(F&& f)
    {
        std::lock_guard lock(mutex_);
        return f(queries_);
    }

private:
    base::fork_safe_mutex mutex_;
    std::unordered_map<const duckdb::DatabaseInstance*, query_threads*> queries_;
};

threads_registry& the_registry()
{
    static auto* const registry = new threads_registry(); // never destroyed, as the budget
    return *registry;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const registry_made_at_load = &the_registry();

} // namespace

// One helper lent to the query: queued on the helper queue, then running the
// database's tasks until `running` is cleared. The phase moves only forward
// and only under the mutex; the task touches the database only after moving
// it from queued to running, which a stop before that prevents. A helper that
// ran hands its thread back to the budget itself, before it is done; one
// cancelled before it ran is handed back by the query.
struct query_threads::helper {
    enum class phase { queued, running, done, cancelled };

    std::mutex mutex;
    std::condition_variable changed;
    phase at = phase::queued;
    // The engine's loop runs while this holds.
    std::atomic<bool> running{true};
    // Under the query's mutex: whether `release_helpers` let it go.
    bool released = false;
    async::promise<void> task;
};

namespace {

std::optional<async::bg_queue> helper_queue_if_started()
{
    try {
        return engine_helper_queue();
    } catch (const std::exception& e) {
        log_message(2, "pg_morvenic: a query runs without helpers: %s", e.what());
        return std::nullopt;
    }
}

} // namespace

query_threads::query_threads(duckdb::DatabaseInstance& database)
    : query_threads(database, engine_threads(), helper_queue_if_started())
{
}

query_threads::query_threads(duckdb::DatabaseInstance& database, engine_thread_budget& budget, async::bg_queue helpers)
    : query_threads(database, budget, std::optional<async::bg_queue>(std::move(helpers)))
{
}

query_threads::query_threads(duckdb::DatabaseInstance& database, engine_thread_budget& budget,
                             std::optional<async::bg_queue> helpers)
    : database_(database)
    , budget_(budget)
    , helpers_queue_(std::move(helpers))
{
    budget_.enter();
    the_registry().with([&](auto& queries) { queries[&database_] = this; });
    use_engine_thread_cache();
}

query_threads::~query_threads()
{
    the_registry().with([&](auto& queries) {
        auto found = queries.find(&database_);
        if (found != queries.end() && found->second == this) {
            queries.erase(found);
        }
    });
    const auto never_ran = stop_helpers();
    {
        std::lock_guard lock(mutex_);
        helpers_.clear();
    }
    budget_.give_back(never_ran + 1);
}

std::int32_t query_threads::threads() const
{
    std::lock_guard lock(mutex_);
    return active_ + 1;
}

std::int32_t query_threads::widen(std::int32_t wanted)
{
    std::lock_guard lock(mutex_);
    const auto now = active_ + 1;
    if (wanted <= now || !helpers_queue_) {
        return now;
    }
    const auto taken = budget_.take(wanted - now);
    auto& scheduler = duckdb::TaskScheduler::GetScheduler(database_);
    for (std::int32_t k = 0; k < taken; ++k) {
        try {
            // Room in the list first: a helper queued but not listed would
            // be left out of `stop_helpers`.
            helpers_.reserve(helpers_.size() + 1);
            auto lent = std::make_shared<helper>();
            lent->task = async::run_on_bg_queue(*helpers_queue_, [lent, &scheduler, &budget = budget_] {
                {
                    std::lock_guard phase_lock(lent->mutex);
                    if (lent->at != helper::phase::queued) {
                        return;
                    }
                    lent->at = helper::phase::running;
                }
                use_engine_thread_cache();
                try {
                    scheduler.ExecuteForever(&lent->running);
                } catch (const std::exception& e) {
                    // The engine's tasks report their own failures to their
                    // query; the loop itself failing leaves the query's
                    // worker to run the rest.
                    log_message(2, "pg_morvenic: an engine helper stopped: %s", e.what());
                } catch (...) {
                    log_message(2, "pg_morvenic: an engine helper stopped: %s", "unknown error");
                }
                // The budget outlives the query, which waits for this
                // helper to be done before it ends.
                budget.give_back(1);
                {
                    std::lock_guard phase_lock(lent->mutex);
                    lent->at = helper::phase::done;
                }
                lent->changed.notify_all();
            });
            helpers_.push_back(std::move(lent));
            ++active_;
        } catch (const std::exception& e) {
            // A helper that cannot be queued is one thread fewer; the
            // query's worker runs what it would have.
            log_message(2, "pg_morvenic: an engine helper could not be lent: %s", e.what());
            budget_.give_back(taken - k);
            break;
        }
    }
    return active_ + 1;
}

void query_threads::set_release_after_scan(bool release) noexcept
{
    release_after_scan_.store(release, std::memory_order_relaxed);
}

bool query_threads::releases_after_scan() const noexcept
{
    return release_after_scan_.load(std::memory_order_relaxed);
}

void query_threads::release_helpers() noexcept
{
    std::int32_t asleep_or_busy = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& h : helpers_) {
            if (!h->released) {
                h->released = true;
                h->running.store(false);
                ++asleep_or_busy;
            }
        }
        active_ = 0;
    }
    if (asleep_or_busy == 0) {
        return;
    }
    // A helper waiting for a task sees its loop stopped only once woken: one
    // signal each, so that none sleeps on while the query runs. Signals left
    // over wake a later loop of the database once, to find nothing.
    duckdb::TaskScheduler::GetScheduler(database_).Signal(static_cast<duckdb::idx_t>(asleep_or_busy));
}

std::int32_t query_threads::widen_for_queued_tasks(std::int32_t wanted)
{
    const auto queued = duckdb::TaskScheduler::GetScheduler(database_).GetNumberOfTasks();
    if (queued == 0) {
        return threads();
    }
    const auto room =
        static_cast<std::int32_t>(std::min<duckdb::idx_t>(queued, std::numeric_limits<std::int32_t>::max() - 1));
    return widen(std::min(wanted, room + 1));
}

std::int32_t query_threads::stop_helpers() noexcept
{
    std::vector<std::shared_ptr<helper>> lent;
    {
        std::lock_guard lock(mutex_);
        lent = helpers_;
    }
    if (lent.empty()) {
        return 0;
    }
    std::int32_t running = 0;
    std::int32_t never_ran = 0;
    for (const auto& h : lent) {
        std::lock_guard phase_lock(h->mutex);
        if (h->at == helper::phase::queued) {
            h->at = helper::phase::cancelled;
            ++never_ran;
        } else if (h->at == helper::phase::running) {
            h->running.store(false);
            ++running;
        }
    }
    if (running > 0) {
        // Each helper waiting for a task takes one signal, sees its loop
        // stopped and leaves.
        duckdb::TaskScheduler::GetScheduler(database_).Signal(static_cast<duckdb::idx_t>(running));
    }
    for (const auto& h : lent) {
        std::unique_lock phase_lock(h->mutex);
        h->changed.wait(phase_lock, [&] { return h->at == helper::phase::done || h->at == helper::phase::cancelled; });
    }
    for (const auto& h : lent) {
        // Run or cancelled: nothing of the task is left to wait for.
        async::detach(std::move(h->task));
    }
    return never_ran;
}

query_threads* find_query_threads(const duckdb::DatabaseInstance& database)
{
    return the_registry().with([&](auto& queries) -> query_threads* {
        auto found = queries.find(&database);
        return found == queries.end() ? nullptr : found->second;
    });
}

} // namespace query_engine
