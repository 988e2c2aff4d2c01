// The state lock of a data container and the work posted to it.
//
// Posted tasks wait in `posted_` under a mutex of their own. Whoever holds
// the state lock runs them when it takes the lock and again before it lets
// it go; a thread that posts while nobody holds the lock runs them itself.
// A task therefore never waits for the lock and never takes it again on a
// thread that holds it, and no posted task is left behind: a poster that
// finds the lock taken leaves its task to the holder, who looks at the list
// once more after unlocking.
//
// `posted_count_` mirrors the length of the list, changed under its mutex:
// a hold that finds it zero skips the mutex, so an uncontended hold costs
// the state lock alone. Every change of the count, and the holder's look at
// it after letting the state lock go, are read-modify-writes, so they form
// one chain: when the holder's look comes first, the poster's change
// synchronises with it and the poster's `try_lock` finds the lock free (and
// runs the task); otherwise the holder's look sees the task.

#include <x86intrin.h>

#include "base/assert.hpp"
#include "morvenic/container/data_container_base.hpp"

namespace morvenic::impl {

namespace {

// Looks at a taken state lock at most this many times, a processor pause
// apart, before sleeping on it: about 16 microseconds on the machines we
// run on (a pause there is some 30 ns). Most holds are one lookup or
// change; the longest common one is a loader's request of every column's
// rows of a batch, which the threads preparing batches take in turn, and
// the looks outlast it. A sleeper costs itself a sleep and its holder a
// wake-up call at the unlock, each several times such a hold on a loaded
// machine, so a waiter that sleeps sooner behind a running holder makes
// the preparers slower, not the machine freer.
constexpr int state_lock_looks = 512;

// A hold older than this many time-stamp ticks (some 10 to 16 microseconds
// at the usual 2 to 3 GHz) outlasts every common one: its holder was taken
// off the processor, and looking on only burns a processor it could run
// on. The waiter sleeps at once instead.
constexpr std::uint64_t running_hold_ticks = 32768;

// The hold's age is looked at once every this many looks: reading the time
// stamp costs some 20 cycles, a pause a hundred or more.
constexpr int looks_between_ages = 8;

} // namespace

bool data_container_base::state_holder_is_running() const noexcept
{
    const auto began = state_hold_began_.load(std::memory_order_relaxed);
    return __rdtsc() - began < running_hold_ticks;
}

data_container_base::state_hold::state_hold(const data_container_base& owner) : owner_(owner)
{
    owner_.lock_state();
    owner_.run_posted_locked();
}

data_container_base::state_hold::~state_hold()
{
    owner_.run_posted_locked();
    owner_.unlock_state();
    owner_.drain_posted();
}

void data_container_base::lock_state() const
{
    MORVENIC_ASSERT(!holds_state_lock(), "a data container's state lock was taken again by the thread that holds it");
    bool taken = state_mutex_.try_lock();
    for (int look = 1; look < state_lock_looks && !taken; ++look) {
        // A stale stamp (read as the hold changes hands) only makes the
        // waiter sleep sooner.
        if (look % looks_between_ages == 0 && !state_holder_is_running()) {
            break;
        }
        __builtin_ia32_pause();
        taken = state_mutex_.try_lock();
    }
    if (!taken) {
        state_mutex_.lock();
    }
    state_hold_began_.store(__rdtsc(), std::memory_order_relaxed);
    state_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void data_container_base::unlock_state() const
{
    auto settlements = std::exchange(settle_, {});
    // A hold that may have changed the state lets the snapshot kept for
    // queries go (after the unlock: the snapshot's end is its own work).
    std::shared_ptr<heimdall::dataset_view> stale;
    const bool lookup = std::exchange(lookup_hold_, false);
    const bool posted = std::exchange(posted_ran_, false);
    if (!lookup || posted) {
        stale = std::move(frozen_);
    }
    state_owner_.store(std::thread::id(), std::memory_order_relaxed);
    state_mutex_.unlock();
    for (auto& settle : settlements) {
        std::move(settle)();
    }
}

void data_container_base::run_posted_locked() const
{
    for (;;) {
        if (posted_count_.load(std::memory_order_acquire) == 0) {
            return;
        }
        std::vector<locked_task> tasks;
        {
            std::lock_guard lock(posted_mutex_);
            tasks.swap(posted_);
            posted_count_.exchange(0, std::memory_order_acq_rel);
        }
        if (tasks.empty()) {
            return;
        }
        // A posted task changes the state, whatever the hold does itself.
        posted_ran_ = true;
        for (auto& task : tasks) {
            settle_.push_back(std::move(task)());
        }
    }
}

void data_container_base::drain_posted() const
{
    for (;;) {
        if (posted_count_.fetch_add(0, std::memory_order_acq_rel) == 0) {
            return;
        }
        if (holds_state_lock() || !state_mutex_.try_lock()) {
            // The holder runs the tasks before it lets the lock go.
            return;
        }
        state_hold_began_.store(__rdtsc(), std::memory_order_relaxed);
        state_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        run_posted_locked();
        unlock_state();
    }
}

void data_container_base::enqueue_locked(locked_task task) const
{
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push_back(std::move(task));
        posted_count_.exchange(posted_.size(), std::memory_order_acq_rel);
    }
    drain_posted();
}

} // namespace morvenic::impl
