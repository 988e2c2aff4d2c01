#include "query_engine/session/spare_databases.hpp"

#include <algorithm>
#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "base/atfork_handler.hpp"
#include "base/fork_safe_mutex.hpp"
#include "query_engine/session/engine_budget.hpp"
#include "query_engine/session/messages.hpp"

namespace query_engine {

namespace {

using database_ptr = std::unique_ptr<session_database>;
using waiter_ptr = std::shared_ptr<std::promise<database_ptr>>;

// Spent databases queued for destruction beyond which a retire destroys its
// database itself, so that memory stays bounded when the helpers fall behind.
constexpr std::size_t spent_backlog_limit = 8;

// The spares, counting those being made or reset, below which a take starts
// builds up to the target.
constexpr std::size_t spare_refill_mark = spare_database_target / 2;

// The ready spares kept beyond the target while queries hold databases: each
// running query hands one back soon and takes one again, so that queries
// from several threads find spares reset for them instead of starting builds
// (a build costs far more than a reset) while the databases of the queries
// before are destroyed for want of room.
constexpr std::size_t spare_room_for_running = spare_database_target;

// The threads that reset the databases handed back: a reset takes about as
// long as a small query, so two keep up with queries from several threads.
constexpr std::int32_t resetter_threads = 2;

// How long a fork or the exit waits for the builds in progress.
constexpr auto quiesce_bound = std::chrono::seconds(10);

// The ready spares, the queries waiting for one, and the helper threads that
// make them. Everything here is reached through the accessors, which take the
// lock; no database is made or destroyed and no promise is fulfilled while it
// is held.
class spare_pool {
public:
    spare_pool()
        : builders_(spare_builder_count(std::thread::hardware_concurrency()))
        , idle_(std::make_unique<std::condition_variable_any>())
        , fork_marker_(std::make_shared<marker>(*this))
    {
        base::register_atfork_handler(fork_marker_);
    }

    session_database take()
    {
        database_ptr taken;
        std::future<database_ptr> awaited;
        async::queue helper;
        std::size_t to_make = 0;
        std::uint64_t generation = 0;
        {
            std::lock_guard guard(mutex_);
            ++in_use_;
            if (!stopped_ && started_helper_locked(helper)) {
                generation = generation_;
                if (!ready_.empty()) {
                    taken = std::move(ready_.front());
                    ready_.pop_front();
                    ++counts_.taken_ready;
                    // The database taken usually comes back reset: builds
                    // start only once the spares run low.
                    if (ready_.size() + making_ + resetting_ < spare_refill_mark) {
                        to_make = shortfall_locked();
                    }
                } else {
                    // The refill comes first, so that a build is under way
                    // for this query to wait for.
                    to_make = shortfall_locked();
                    if (making_ + resetting_ > waiters_.size() &&
                        waiters_.size() < static_cast<std::size_t>(builders_)) {
                        auto waiter = std::make_shared<std::promise<database_ptr>>();
                        awaited = waiter->get_future();
                        waiters_.push_back(std::move(waiter));
                        to_make += shortfall_locked();
                    }
                }
            }
        }
        submit_builds(helper, to_make, generation);
        if (taken) {
            return std::move(*taken);
        }
        if (awaited.valid()) {
            // A helper hands over the next database it finishes; null when
            // that build failed or the helpers stopped.
            if (auto made = awaited.get()) {
                count([](spare_database_counts& c) { ++c.taken_when_made; });
                return std::move(*made);
            }
        }
        count([](spare_database_counts& c) { ++c.made_by_query; });
        try {
            return session_database();
        } catch (...) {
            // No database is out: none will be handed back for this take.
            std::lock_guard guard(mutex_);
            in_use_ -= std::min<std::size_t>(in_use_, 1);
            throw;
        }
    }

    // Counts the database as being reset from now on, until its retire.
    void announce_return()
    {
        std::lock_guard guard(mutex_);
        ++resetting_;
    }

    // A database taken that is not handed back after all (and its return,
    // when `announced`).
    void forget_taken(bool announced)
    {
        builds_to_start builds;
        {
            std::lock_guard guard(mutex_);
            in_use_ -= std::min<std::size_t>(in_use_, 1);
            if (announced) {
                resetting_ -= std::min<std::size_t>(resetting_, 1);
                builds = refill_for_lost_return_locked();
            }
        }
        submit(builds);
    }

    void retire(database_ptr spent, bool announced)
    {
        async::queue helper;
        builds_to_start builds;
        std::uint64_t generation = 0;
        {
            std::lock_guard guard(mutex_);
            in_use_ -= std::min<std::size_t>(in_use_, 1);
            if (announced) {
                resetting_ -= std::min<std::size_t>(resetting_, 1);
            }
            if (!stopped_ && spent_backlog_ < spent_backlog_limit && started_helper_locked(helper)) {
                helper = *resetter_;
                generation = generation_;
                ++spent_backlog_;
                ++resetting_;
            } else if (announced) {
                builds = refill_for_lost_return_locked();
            }
        }
        if (!helper) {
            spent.reset();
            submit(builds);
            return;
        }
        // Reset on a resetting thread for the next query, or destroyed there
        // when the reset cannot vouch for it. Resets are quick and have
        // threads of their own, so that none waits behind a build.
        helper.submit(
            [this, generation, spent = std::move(spent)]() mutable { reuse_or_destroy(generation, std::move(spent)); });
    }

    // A database whose connection ran no statement goes straight back to
    // the ready spares (or to a waiting query); false, leaving `untouched`
    // as it was, when there is no room for it or the pool cannot take it
    // now.
    bool keep_untouched(database_ptr& untouched)
    {
        waiter_ptr waiter;
        {
            std::lock_guard guard(mutex_);
            if (stopped_ || paused_ || fork_marker_->forked) {
                return false;
            }
            if (!waiters_.empty()) {
                waiter = std::move(waiters_.front());
                waiters_.pop_front();
            } else if (ready_.size() < spare_database_target + spare_room_for_running) {
                // The next take finds it first: its pages are the warmest.
                // Kept up to the room the running queries may have, however
                // many run at this moment, and whatever builds are under
                // way: the point queries of several threads each hold a
                // database for a moment only, and one given up here for
                // want of room would have to be built again by the next
                // query that finds the spares low.
                ready_.push_front(std::move(untouched));
            } else {
                return false;
            }
            in_use_ -= std::min<std::size_t>(in_use_, 1);
            ++counts_.reused;
        }
        if (waiter) {
            waiter->set_value(std::move(untouched));
        }
        return true;
    }

    void stop()
    {
        std::optional<async::bg_queue> helper;
        std::optional<async::bg_queue> resetter;
        std::deque<database_ptr> spares;
        std::deque<waiter_ptr> waiters;
        {
            std::unique_lock lock(mutex_);
            if (stopped_) {
                return;
            }
            stopped_ = true;
            idle_->wait_for(lock, quiesce_bound, [this] { return running_ == 0; });
            spares = std::move(ready_);
            ready_.clear();
            waiters = std::move(waiters_);
            waiters_.clear();
            helper = std::move(helper_);
            helper_.reset();
            resetter = std::move(resetter_);
            resetter_.reset();
        }
        for (auto& waiter : waiters) {
            waiter->set_value(nullptr);
        }
        spares.clear();
        // Joins the helpers; the databases still queued for destruction or
        // reset go with their tasks (a reset after the stop destroys).
        resetter.reset();
        helper.reset();
    }

    std::size_t ready_count()
    {
        std::lock_guard guard(mutex_);
        return ready_.size();
    }

    spare_database_counts usage()
    {
        std::lock_guard guard(mutex_);
        return counts_;
    }

private:
    // Queues `count` builds counted in `making_` already. A build that cannot
    // be queued (no memory for its task) is counted off again, and the
    // waiters no build will now serve are told so (null), so that they make
    // their own databases instead of waiting for one that never comes.
    template <typename Helper>
    void submit_builds(Helper& helper, std::size_t count, std::uint64_t generation)
    {
        for (; count > 0; --count) {
            try {
                helper.submit([this, generation] { make_one(generation); });
            } catch (...) {
                std::deque<waiter_ptr> unserved;
                {
                    std::lock_guard guard(mutex_);
                    making_ -= std::min(making_, count);
                    while (waiters_.size() > making_ + resetting_) {
                        unserved.push_back(std::move(waiters_.back()));
                        waiters_.pop_back();
                    }
                }
                for (auto& waiter : unserved) {
                    waiter->set_value(nullptr);
                }
                log_message(2, "pg_morvenic: %zu spare databases could not be queued for building", count);
                return;
            }
        }
    }

    // Before a fork the builds in progress finish and no new one starts, so
    // that no helper is inside the engine when the process is copied. The
    // parent then goes on; the child abandons everything (see helper_locked).
    struct marker final : base::atfork_handler {
        explicit marker(spare_pool& p) : pool(p) {}
        std::any prepare() override
        {
            pool.pause();
            return {};
        }
        void parent(std::any) override { pool.resume(); }
        void child(std::any) override { pool.forget_after_fork(); }
        spare_pool& pool;
        bool forked = false;
    };

    template <typename F>
    void count(F&& f)
    {
        std::lock_guard guard(mutex_);
        f(counts_);
    }

    // How many ready spares may wait: the target, and room for the
    // databases the running queries will hand back.
    std::size_t ready_bound_locked() const { return spare_database_target + std::min(in_use_, spare_room_for_running); }

    // The builds to start so that the ready spares, with the builds under
    // way that no waiting query claims, reach the target.
    std::size_t shortfall_locked()
    {
        std::size_t to_make = 0;
        while (!paused_ && ready_.size() + making_ + resetting_ < spare_database_target + waiters_.size()) {
            ++making_;
            ++to_make;
        }
        return to_make;
    }

    // Builds started under the lock and submitted after it.
    struct builds_to_start {
        async::queue builder;
        std::size_t count = 0;
        std::uint64_t generation = 0;
    };

    // An announced database that will not be reset after all: a query
    // waiting for it, counted among the resets under way, would otherwise
    // wait for ever, so builds make up for it.
    builds_to_start refill_for_lost_return_locked()
    {
        builds_to_start builds;
        if (!stopped_) {
            builds.builder = helper_locked();
            builds.generation = generation_;
            builds.count = shortfall_locked();
        }
        return builds;
    }

    void submit(builds_to_start& builds)
    {
        for (; builds.count > 0; --builds.count) {
            builds.builder.submit([this, generation = builds.generation] { make_one(generation); });
        }
    }

    // Runs on a helper thread: a spent database goes back to the ready ones
    // (or to a waiting query) when its reset succeeds, and is destroyed
    // otherwise, in which case builds make up for it.
    void reuse_or_destroy(std::uint64_t generation, database_ptr spent)
    {
        bool reset = false;
        {
            std::lock_guard guard(mutex_);
            if (generation != generation_) {
                // Queued before a fork; the child keeps nothing of it.
                static_cast<void>(spent.release());
                return;
            }
            reset = !paused_ && !stopped_;
            if (reset) {
                ++running_;
            }
        }
        if (reset) {
            reset = spent->reset();
        }
        waiter_ptr waiter;
        async::queue helper;
        std::size_t to_make = 0;
        {
            std::lock_guard guard(mutex_);
            --resetting_;
            --spent_backlog_;
            if (reset) {
                --running_;
                if (running_ == 0) {
                    idle_->notify_all();
                }
            }
            if (reset && !stopped_ && !waiters_.empty()) {
                waiter = std::move(waiters_.front());
                waiters_.pop_front();
                ++counts_.reused;
            } else if (reset && !stopped_ && ready_.size() + making_ < ready_bound_locked()) {
                // The builds under way keep their places among the spares.
                ready_.push_back(std::move(spent));
                ++counts_.reused;
            }
            // Only a database given up leaves the spares short: one reset
            // and handed on, or kept, or destroyed for want of room, needs
            // no build. Refilling here up to the target whenever the
            // running queries hold databases of their own would start a
            // build for each of them, only for the reset ones to find no
            // room when they come back.
            if (!stopped_ && !reset) {
                helper = helper_locked();
                to_make = shortfall_locked();
            }
        }
        if (waiter) {
            waiter->set_value(std::move(spent));
        }
        for (; to_make > 0; --to_make) {
            helper.submit([this, generation] { make_one(generation); });
        }
        // Otherwise the database, when still held, is destroyed here.
        spent.reset();
    }

    // Runs on a helper thread.
    void make_one(std::uint64_t generation)
    {
        {
            std::lock_guard guard(mutex_);
            if (generation != generation_) {
                return;
            }
            if (paused_ || stopped_) {
                // Started again, when needed, once the fork is over.
                --making_;
                return;
            }
            ++running_;
        }
        database_ptr made;
        try {
            made = std::make_unique<session_database>();
        } catch (const std::exception& e) {
            log_message(2, "pg_morvenic: could not prepare a spare database: %s", e.what());
        }
        waiter_ptr waiter;
        {
            std::lock_guard guard(mutex_);
            if (generation != generation_) {
                // Made for a process before a fork; the child keeps nothing of it.
                static_cast<void>(made.release());
                return;
            }
            --making_;
            --running_;
            if (running_ == 0) {
                idle_->notify_all();
            }
            if (!waiters_.empty()) {
                waiter = std::move(waiters_.front());
                waiters_.pop_front();
            } else if (made && !stopped_) {
                ready_.push_back(std::move(made));
            }
        }
        if (waiter) {
            waiter->set_value(std::move(made));
        }
        // Otherwise `made` is null, or the pool stopped while it was made.
    }

    void pause()
    {
        std::unique_lock lock(mutex_);
        paused_ = true;
        idle_->wait_for(lock, quiesce_bound, [this] { return running_ == 0; });
    }

    void resume()
    {
        async::queue helper;
        std::size_t to_make = 0;
        std::uint64_t generation = 0;
        {
            std::lock_guard guard(mutex_);
            paused_ = false;
            if (stopped_) {
                return;
            }
            helper = helper_locked();
            generation = generation_;
            to_make = shortfall_locked();
        }
        for (; to_make > 0; --to_make) {
            helper.submit([this, generation] { make_one(generation); });
        }
    }

    void forget_after_fork()
    {
        // Only the forking thread exists here; the lock is free again.
        std::lock_guard guard(mutex_);
        fork_marker_->forked = true;
        paused_ = false;
    }

    // The helper queue in `helper`; false, with `helper` left as it was,
    // when its threads cannot start (no memory left for their stacks): the
    // query then makes its database, or destroys a spent one, itself.
    bool started_helper_locked(async::queue& helper) noexcept
    {
        try {
            helper = helper_locked();
            return true;
        } catch (const std::exception& e) {
            log_message(2, "pg_morvenic: the spare databases' threads could not start: %s", e.what());
            return false;
        }
    }

    async::queue helper_locked()
    {
        // A forked child has no helper thread and may not touch what the
        // parent's threads were doing: the spares, the waiters' promises and
        // the wake-up are abandoned, not destroyed, and new helpers are made
        // here, where threads may start.
        if (fork_marker_->forked) {
            fork_marker_->forked = false;
            for (auto& spare : ready_) {
                static_cast<void>(spare.release());
            }
            ready_.clear();
            static_cast<void>(new std::deque<waiter_ptr>(std::move(waiters_)));
            waiters_.clear();
            static_cast<void>(idle_.release());
            idle_ = std::make_unique<std::condition_variable_any>();
            making_ = 0;
            running_ = 0;
            spent_backlog_ = 0;
            resetting_ = 0;
            in_use_ = 0;
            ++generation_;
            helper_.reset();
            resetter_.reset();
        }
        if (!helper_) {
            helper_.emplace(builders_);
        }
        if (!resetter_) {
            resetter_.emplace(resetter_threads, false, async::bg_queue::placement::packed);
        }
        return *helper_;
    }

    const std::int32_t builders_;
    base::fork_safe_mutex mutex_;
    std::unique_ptr<std::condition_variable_any> idle_;
    std::shared_ptr<marker> fork_marker_;
    std::optional<async::bg_queue> helper_;
    // The threads that reset the databases handed back.
    std::optional<async::bg_queue> resetter_;
    std::deque<database_ptr> ready_;
    std::deque<waiter_ptr> waiters_;
    // Builds queued or running, and those running.
    std::size_t making_ = 0;
    std::size_t running_ = 0;
    std::size_t spent_backlog_ = 0;
    // Spent databases queued or being reset for reuse.
    std::size_t resetting_ = 0;
    // Databases taken and not handed back yet.
    std::size_t in_use_ = 0;
    std::uint64_t generation_ = 0;
    bool paused_ = false;
    bool stopped_ = false;
    spare_database_counts counts_;
};

spare_pool& pool()
{
    // Never destroyed: a helper may still be making a spare at exit.
    static auto* instance = new spare_pool();
    return *instance;
}

} // namespace

std::int32_t spare_builder_count(unsigned hardware_threads) noexcept
{
    return static_cast<std::int32_t>(std::clamp(hardware_threads / 4, 2U, 4U));
}

session_database take_session_database()
{
    return pool().take();
}

void announce_session_database_return() noexcept
{
    try {
        pool().announce_return();
    } catch (const std::exception& e) {
        log_message(2, "pg_morvenic: could not announce a database handed back: %s", e.what());
    }
}

void retire_session_database(session_database spent, bool announced) noexcept
{
    database_ptr handed;
    try {
        handed = std::make_unique<session_database>(std::move(spent));
    } catch (const std::exception& e) {
        // Destroyed here instead, on the caller's thread.
        log_message(2, "pg_morvenic: could not hand back a database: %s", e.what());
        try {
            pool().forget_taken(announced);
        } catch (const std::exception&) {
            // The pool's lock is unusable: nothing is left to count with.
        }
        return;
    }
    try {
        pool().retire(std::move(handed), announced);
    } catch (const std::exception& e) {
        log_message(2, "pg_morvenic: could not hand back a database: %s", e.what());
    }
}

void return_untouched_session_database(session_database untouched) noexcept
{
    database_ptr handed;
    try {
        handed = std::make_unique<session_database>(std::move(untouched));
        if (pool().keep_untouched(handed)) {
            return;
        }
    } catch (const std::exception& e) {
        log_message(2, "pg_morvenic: could not hand back a database: %s", e.what());
    }
    if (handed) {
        retire_session_database(std::move(*handed));
    } else {
        retire_session_database(std::move(untouched));
    }
}

void stop_spare_databases() noexcept
{
    try {
        pool().stop();
    } catch (const std::exception& e) {
        log_message(2, "pg_morvenic: could not stop the spare databases: %s", e.what());
    }
    // The spares are gone, and with them their spilled blocks.
    remove_engine_spill_directories();
}

std::size_t ready_spare_count()
{
    return pool().ready_count();
}

spare_database_counts spare_database_usage()
{
    return pool().usage();
}

} // namespace query_engine
