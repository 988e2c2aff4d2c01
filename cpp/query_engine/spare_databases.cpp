#include "query_engine/spare_databases.hpp"

#include <any>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "base/atfork_handler.hpp"
#include "base/fork_safe_mutex.hpp"
#include "query_engine/messages.hpp"

namespace query_engine {

namespace {

using database_ptr = std::unique_ptr<session_database>;

// The ready spares and the helper thread that makes them. Everything here is
// reached through the accessors, which take the lock; no database is made or
// destroyed while it is held.
class spare_pool {
public:
    spare_pool() : fork_marker_(std::make_shared<marker>()) { base::register_atfork_handler(fork_marker_); }

    // A ready spare or null; schedules the spares that bring the pool back
    // to its target.
    database_ptr take()
    {
        database_ptr taken;
        async::queue helper;
        std::size_t to_make = 0;
        std::uint64_t generation = 0;
        {
            std::lock_guard guard(mutex_);
            helper = helper_locked();
            generation = generation_;
            if (!ready_.empty()) {
                taken = std::move(ready_.front());
                ready_.pop_front();
            }
            while (ready_.size() + making_ < spare_database_target) {
                ++making_;
                ++to_make;
            }
        }
        for (; to_make > 0; --to_make) {
            helper.submit([this, generation] { make_one(generation); });
        }
        return taken;
    }

    void retire(database_ptr spent)
    {
        async::queue helper;
        {
            std::lock_guard guard(mutex_);
            helper = helper_locked();
        }
        // The database dies with the task, on the helper thread.
        helper.submit([spent = std::move(spent)]() mutable { spent.reset(); });
    }

    std::size_t ready_count()
    {
        std::lock_guard guard(mutex_);
        return ready_.size();
    }

private:
    struct marker final : base::atfork_handler {
        void child(std::any) override { forked = true; }
        bool forked = false;
    };

    // Runs on the helper thread.
    void make_one(std::uint64_t generation)
    {
        database_ptr made;
        try {
            made = std::make_unique<session_database>();
        } catch (const std::exception& e) {
            log_message(2, "pg_morvenic: could not prepare a spare database: %s", e.what());
        }
        std::lock_guard guard(mutex_);
        if (generation != generation_) {
            // Made for a process before a fork; the child keeps nothing of it.
            static_cast<void>(made.release());
            return;
        }
        --making_;
        if (made) {
            ready_.push_back(std::move(made));
        }
    }

    async::queue helper_locked()
    {
        // A forked child has no helper thread and may not touch what the
        // parent's threads were doing: the spares are abandoned, not
        // destroyed, and a new helper is made here, where threads may start.
        if (fork_marker_->forked) {
            fork_marker_->forked = false;
            for (auto& spare : ready_) {
                static_cast<void>(spare.release());
            }
            ready_.clear();
            making_ = 0;
            ++generation_;
            helper_.reset();
        }
        if (!helper_) {
            helper_.emplace(1);
        }
        return *helper_;
    }

    base::fork_safe_mutex mutex_;
    std::shared_ptr<marker> fork_marker_;
    std::optional<async::bg_queue> helper_;
    std::deque<database_ptr> ready_;
    std::size_t making_ = 0;
    std::uint64_t generation_ = 0;
};

spare_pool& pool()
{
    // Never destroyed: the helper may still be making a spare at exit.
    static auto* instance = new spare_pool();
    return *instance;
}

} // namespace

session_database take_session_database()
{
    if (auto spare = pool().take()) {
        return std::move(*spare);
    }
    return session_database();
}

void retire_session_database(session_database spent) noexcept
{
    try {
        pool().retire(std::make_unique<session_database>(std::move(spent)));
    } catch (const std::exception& e) {
        // Destroyed here instead, on the caller's thread.
        log_message(2, "pg_morvenic: could not hand back a database: %s", e.what());
    }
}

std::size_t ready_spare_count()
{
    return pool().ready_count();
}

} // namespace query_engine
