#include "async/bg_queue.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <mimalloc.h>

#include "async/exception.hpp"
#include "async/exit_stop.hpp"
#include "async/impl/failure_scope.hpp"
#include "async/impl/handle_users.hpp"
#include "async/impl/unbounded_idle_waits.hpp"

#include "base/assert.hpp"
#include "base/mimalloc_allocator.hpp"

namespace async {

namespace {

// The worker whose thread is the calling thread, if any.
thread_local const void* current_worker = nullptr;

constexpr auto first_idle_wait = std::chrono::milliseconds(20);
constexpr auto longest_idle_wait = std::chrono::milliseconds(3000);
// A wait "without deadline" still ends after a day, so that a worker left in
// one by a test that forgot to turn it off looks again at last.
constexpr auto unbounded_idle_wait = std::chrono::hours(24);

std::atomic<bool> idle_waits_unbounded{false};
std::atomic<int> asleep_without_deadline{0};

std::shared_ptr<bg_queue::impl> make_pool(std::int32_t thread_count, bool observe_memory, bg_queue::placement where)
{
    auto pool = std::shared_ptr<bg_queue::impl>(new bg_queue::impl("B", observe_memory, where),
                                                delete_unless_stopped_for_exit{});
    base::register_atfork_handler(pool);
    if (observe_memory) {
        system_memory_checker::instance()->add_observer(pool);
    }
    pool->add_threads(thread_count);
    return pool;
}

} // namespace

bg_queue::bg_queue(std::int32_t thread_count, bool observe_memory, placement where)
    : queue(make_pool(thread_count, observe_memory, where))
{
}

bg_queue::impl* bg_queue::of(const queue& q) noexcept
{
    return dynamic_cast<impl*>(q.get());
}

void bg_queue::set_thread_count(std::int32_t thread_count) const
{
    static_cast<impl*>(get())->add_threads(thread_count);
}

bg_queue::impl::impl(std::string name, bool observe_memory, placement where)
    : queue::impl(std::move(name))
    , observes_memory_(observe_memory)
    , placement_(where)
    , checker_(observe_memory ? system_memory_checker::instance() : nullptr)
{
}

bg_queue::impl::~impl()
{
    if (checker_) {
        checker_->remove_observer(this);
    }
    // The threads have ended (see `end_threads`), but for this one if it is
    // a worker, finishing the task that released the queue: it lives on
    // until that task returns, and no handle may still name the queue once
    // it is freed. The tasks still queued are dropped, their handles
    // released first.
    std::vector<worker_ptr> all;
    {
        std::shared_lock table(table_mutex_);
        all = workers_;
    }
    std::vector<::async::impl::task_record> dropped;
    for (auto& w : all) {
        ::async::impl::release_for_destruction(*w, dropped);
    }
    ::async::impl::wait_for_handle_users(this);
    {
        std::unique_lock table(table_mutex_);
        workers_.clear();
    }
}

bool bg_queue::impl::end_threads()
{
    if (forked()) {
        return true; // the child has none of the threads
    }
    // The table stays intact until the threads are joined: a worker that is
    // finishing a task still looks its task up to release the handle.
    std::vector<worker_ptr> all;
    {
        std::shared_lock table(table_mutex_);
        all = workers_;
    }
    return stop_and_join(all);
}

void bg_queue::impl::child(std::any)
{
    // Only the forking thread exists in the child: locks are re-made in place
    // and the workers' threads forgotten. The queue is dead from now on.
    new (&resize_mutex_) std::mutex;
    new (&table_mutex_) std::shared_mutex;
    new (&pause_mutex_) std::mutex;
    for (auto& w : workers_) {
        w->forget_after_fork();
    }
    mark_forked();
}

bool bg_queue::impl::is_current_thread() const
{
    return ::async::impl::current_thread_queue() == this;
}

void bg_queue::impl::wake_all()
{
    std::shared_lock table(table_mutex_);
    for (auto& w : workers_) {
        w->wake();
    }
}

void bg_queue::impl::push(::async::impl::task_record task)
{
    std::shared_lock table(table_mutex_);
    const std::size_t n = workers_.size();
    const std::size_t turn = round_robin_.fetch_add(1, std::memory_order_relaxed) % n;
    const std::size_t first = placement_ == placement::packed ? 0 : turn;
    // A worker inside a long task (or in the kernel, handing memory back)
    // keeps a task queued to it until it returns or an idle worker wakes to
    // steal it: the first free worker from `first` on takes the task, and
    // only when every worker is busy does the round-robin one queue it.
    bool contended = false;
    for (std::size_t k = 0; k < n; ++k) {
        auto& w = *workers_[(first + k) % n];
        if (!w.idle.load(std::memory_order_acquire)) {
            continue;
        }
        auto lock = w.try_lock();
        if (!lock.owns_lock()) {
            contended = true;
        } else if (hand_to_free(w, lock, task)) {
            return;
        }
    }
    // A sleeping worker whose lock another thread holds for a moment (a
    // push, a steal, a lookup) is still free, and it may sleep for seconds
    // before it looks again: its lock is waited for, which is never held
    // across a task or a wait. An idle worker that is not asleep is still
    // looking, and is asked below to look again instead.
    if (contended) {
        for (std::size_t k = 0; k < n; ++k) {
            auto& w = *workers_[(first + k) % n];
            if (!w.idle.load(std::memory_order_acquire) || !w.sleeping.load(std::memory_order_seq_cst)) {
                continue;
            }
            auto lock = w.lock();
            if (hand_to_free(w, lock, task)) {
                return;
            }
        }
    }
    auto& target = *workers_[turn];
    target.push(std::move(task), this);
    ask_idle_workers_to_look_again(target);
}

bool bg_queue::impl::is_free(worker& w, const worker::lock_type& held)
{
    return w.idle.load(std::memory_order_relaxed) && !w.paused.load(std::memory_order_acquire) &&
           !w.tasks(held).has_queued();
}

bool bg_queue::impl::hand_to_free(worker& w, worker::lock_type& held, ::async::impl::task_record& task)
{
    if (!is_free(w, held)) {
        return false;
    }
    // Not idle from now on: the pushes after this one pass it by.
    w.idle.store(false, std::memory_order_relaxed);
    w.push(held, std::move(task), this);
    return true;
}

void bg_queue::impl::ask_idle_workers_to_look_again(const worker& queued_on)
{
    // A worker that went idle after the look above set its flag before it
    // looked to steal: either its look took the queue's lock after the task
    // was queued and finds it, or it took it before, and the lock then orders
    // its flag before this load. It then sees the request to look again
    // before it sleeps, or is seen asleep and woken: the request, the sleeping
    // flag and their loads are sequentially consistent on both sides. Only a
    // sleeping worker's lock is taken, so busy pools pay no more than a few
    // loads for this.
    for (auto& w : workers_) {
        if (w.get() == &queued_on || !w->idle.load(std::memory_order_seq_cst) ||
            w->paused.load(std::memory_order_acquire)) {
            continue;
        }
        // A request already made and not yet seen does for this one too:
        // the push that made it also wakes the worker if it sleeps.
        if (w->look_again.load(std::memory_order_seq_cst)) {
            continue;
        }
        w->look_again.store(true, std::memory_order_seq_cst);
        if (w->sleeping.load(std::memory_order_seq_cst)) {
            w->wake();
        }
    }
}

std::uint32_t bg_queue::impl::pending_count()
{
    std::shared_lock table(table_mutex_);
    std::uint32_t n = 0;
    for (auto& w : workers_) {
        auto lock = w->lock();
        n += w->tasks(lock).queued_count();
    }
    return n;
}

void bg_queue::impl::clear()
{
    std::vector<::async::impl::task_record> dropped;
    {
        std::shared_lock table(table_mutex_);
        for (auto& w : workers_) {
            auto lock = w->lock();
            auto tasks = w->tasks(lock).take_all();
            for (auto& t : tasks) {
                t.release_handle();
                dropped.push_back(std::move(t));
            }
        }
    }
    // The callables are destroyed here, with no lock held.
}

std::int32_t bg_queue::impl::thread_count()
{
    std::shared_lock table(table_mutex_);
    return static_cast<std::int32_t>(workers_.size());
}

template <typename Action>
bool bg_queue::impl::with_task(id_type& handle, Action&& action)
{
    std::shared_lock table(table_mutex_);
    for (;;) {
        if (handle.holder.load(std::memory_order_acquire) != this) {
            return false;
        }
        const std::int32_t index = handle.worker.load(std::memory_order_relaxed);
        if (index < 0 || static_cast<std::size_t>(index) >= workers_.size()) {
            return false;
        }
        auto& w = *workers_[static_cast<std::size_t>(index)];
        auto lock = w.lock();
        if (handle.holder.load(std::memory_order_acquire) != this) {
            return false;
        }
        if (handle.worker.load(std::memory_order_relaxed) != index) {
            continue; // stolen meanwhile
        }
        const std::int32_t slot = handle.slot.load(std::memory_order_relaxed);
        auto& tasks = w.tasks(lock);
        if (!tasks.holds(slot, &handle)) {
            return false;
        }
        action(tasks, slot, w);
        return true;
    }
}

bool bg_queue::impl::detach(id_type& handle)
{
    return with_task(handle, [](::async::impl::task_list& tasks, std::int32_t slot, worker&) { tasks.detach(slot); });
}

std::int32_t bg_queue::impl::priority(id_type& handle)
{
    std::int32_t p = -1;
    with_task(handle, [&](::async::impl::task_list& tasks, std::int32_t slot, worker&) { p = tasks.priority(slot); });
    return p;
}

void bg_queue::impl::set_priority(id_type& handle, std::int32_t priority)
{
    with_task(handle, [&](::async::impl::task_list& tasks, std::int32_t slot, worker&) {
        if (!tasks.is_running(slot) && tasks.priority(slot) != priority) {
            tasks.set_priority(slot, priority);
        }
    });
}

void bg_queue::impl::erase(id_type& handle)
{
    ::async::impl::task_record erased; // destroyed after the locks are released
    with_task(handle, [&](::async::impl::task_list& tasks, std::int32_t slot, worker&) {
        if (!tasks.is_running(slot)) {
            erased = tasks.take(slot);
            erased.release_handle();
        }
    });
}

void bg_queue::impl::erase_or_wait(id_type& handle)
{
    ::async::impl::task_record erased;
    bool running = false;
    with_task(handle, [&](::async::impl::task_list& tasks, std::int32_t slot, worker& w) {
        if (!tasks.is_running(slot)) {
            erased = tasks.take(slot);
            erased.release_handle();
        } else if (current_worker == &w) {
            throw wait_on_same_thread();
        } else {
            running = true;
        }
    });
    if (running) {
        ::async::impl::wait_while_held(handle, this);
    }
}

void bg_queue::impl::wait(id_type& handle)
{
    bool held = with_task(handle, [&](::async::impl::task_list&, std::int32_t, worker& w) {
        if (current_worker == &w) {
            throw wait_on_same_thread();
        }
    });
    if (held) {
        ::async::impl::wait_while_held(handle, this);
    }
}

void bg_queue::impl::set_allowed(bool allowed)
{
    memory_allowed_.exchange(allowed, std::memory_order_acq_rel);
    if (!allowed) {
        return; // each worker notices at its next check
    }
    std::unique_lock table(table_mutex_);
    for (auto& w : workers_) {
        if (w->paused.load(std::memory_order_acquire)) {
            w->wake();
            break;
        }
    }
}

bool bg_queue::impl::has_paused_worker()
{
    std::shared_lock table(table_mutex_);
    return std::any_of(workers_.begin(), workers_.end(),
                       [](const worker_ptr& w) { return w->paused.load(std::memory_order_acquire); });
}

void bg_queue::impl::with_worker_locked(std::int32_t index, const std::function<void()>& while_held)
{
    worker_ptr w;
    {
        std::shared_lock table(table_mutex_);
        MORVENIC_ASSERT(index >= 0 && static_cast<std::size_t>(index) < workers_.size(), "a worker of the pool");
        w = workers_[static_cast<std::size_t>(index)];
    }
    auto lock = w->lock();
    while_held();
}

bool bg_queue::impl::stop_and_join(const std::vector<worker_ptr>& retired)
{
    for (auto& w : retired) {
        w->request_stop();
    }
    bool all_ended = true;
    for (auto& w : retired) {
        all_ended = w->join() && all_ended;
    }
    return all_ended;
}

void bg_queue::impl::add_threads(std::int32_t n)
{
    n = std::max<std::int32_t>(n, 1);
    std::lock_guard resize(resize_mutex_);
    std::vector<worker_ptr> retired;
    {
        std::shared_lock table(table_mutex_);
        if (static_cast<std::size_t>(n) < workers_.size()) {
            retired.assign(workers_.begin() + n, workers_.end());
        }
    }
    if (!retired.empty()) {
        // A retired thread the exit's stop left running holds its own
        // worker alive, and finds the pool as the handle keeps it.
        static_cast<void>(stop_and_join(retired));
        std::unique_lock table(table_mutex_);
        workers_.resize(static_cast<std::size_t>(n));
        // What the retired workers still held moves to the remaining ones, so
        // no queued task is lost by shrinking.
        for (auto& r : retired) {
            std::vector<::async::impl::task_record> orphans;
            {
                auto lock = r->lock();
                orphans = r->tasks(lock).take_all();
            }
            for (auto& task : orphans) {
                workers_[round_robin_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->push(std::move(task),
                                                                                                       this);
            }
        }
        return;
    }
    std::unique_lock table(table_mutex_);
    for (auto i = static_cast<std::int32_t>(workers_.size()); i < n; ++i) {
        auto w = std::make_shared<worker>(i);
        workers_.push_back(w);
        try {
            w->start([this, w] { run_worker(w); });
        } catch (...) {
            // The pool keeps the threads it has; none waits on one that never started.
            workers_.pop_back();
            throw;
        }
    }
}

bool bg_queue::impl::must_hold_back(worker& self, worker::lock_type& lock)
{
    if (memory_allowed_.load(std::memory_order_acquire)) {
        self.paused.store(false, std::memory_order_release);
        return false;
    }
    bool hold;
    lock.unlock();
    {
        std::shared_lock table(table_mutex_);
        std::lock_guard decide(pause_mutex_);
        self.paused.store(true, std::memory_order_release);
        // At least one worker keeps draining the lists.
        hold = std::any_of(workers_.begin(), workers_.end(), [&](const worker_ptr& w) {
            return w.get() != &self && !w->paused.load(std::memory_order_acquire);
        });
        if (!hold) {
            self.paused.store(false, std::memory_order_release);
        }
    }
    lock.lock();
    return hold;
}

bool bg_queue::impl::steal_into(worker& thief, worker::lock_type& thief_lock)
{
    std::shared_lock table(table_mutex_, std::try_to_lock);
    if (!table.owns_lock()) {
        return false;
    }
    for (auto& victim : workers_) {
        if (victim.get() == &thief) {
            continue;
        }
        auto lock = victim->try_lock();
        if (lock.owns_lock()) {
            if (!victim->tasks(lock).has_queued()) {
                continue;
            }
            // Re-homed while both workers are locked, so the task's handle
            // always names a worker that holds it.
            thief.tasks(thief_lock).insert(victim->tasks(lock).take_next(), this, thief.index());
            return true;
        }
        // Another thread holds the victim for a moment (a push, a lookup,
        // another thief, its own look), and what it holds queued may wait
        // for seconds if this worker now sleeps. Its lock is waited for with
        // the thief's own let go, and the thief's is then only tried: no two
        // workers ever wait for each other. When the thief's own lock is
        // taken in turn, it tries once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            thief_lock.unlock();
            lock.lock();
            const bool has_work = victim->tasks(lock).has_queued();
            if (has_work && thief_lock.try_lock()) {
                if (thief.stopping(thief_lock)) {
                    return false;
                }
                thief.tasks(thief_lock).insert(victim->tasks(lock).take_next(), this, thief.index());
                return true;
            }
            lock.unlock();
            thief_lock.lock();
            // A push may have handed the thief a task, or a stop come, while
            // it held no lock of its own.
            if (thief.stopping(thief_lock)) {
                return false;
            }
            if (thief.tasks(thief_lock).has_queued()) {
                return true;
            }
            if (!has_work) {
                break;
            }
        }
    }
    return false;
}

void bg_queue::impl::run_worker(worker_ptr self)
{
    try {
        const auto name = fmt::format("{}_{}", this->name(), self->index()).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
    } catch (...) {
        // Unnamed, the worker serves its tasks all the same.
    }
    ::async::impl::set_current_thread_queue(this);
    current_worker = self.get();
    // The thread's own mimalloc state (its thread data, taken from the
    // system, and its heap's random keys) is set up as the thread starts,
    // not by the first task that allocates: otherwise the first queries of
    // a process pay it once for every worker their tasks reach. Where the
    // adapter serves from the system allocator the thread has none to set up.
    // Its first heap segment is taken now too, and kept while the thread
    // runs by one block it holds. mimalloc commits the segments of the
    // reserved arena with mprotect calls, each taking the address space's
    // write lock: taken as the workers of a burst of parallel reads each
    // allocated for the first time, they slowed the reads that were faulting
    // in the pages of the result.
    std::unique_ptr<void, decltype(&mi_free)> first_segment(nullptr, &mi_free);
    if (!base::adapter_uses_system_heap()) {
        mi_thread_init();
        first_segment.reset(mi_malloc(1));
    }

    using clock = std::chrono::steady_clock;
    auto lock = self->lock();
    auto idle = std::chrono::milliseconds(first_idle_wait);
    auto deadline = clock::now() + idle;
    // Once stopped, only `self` is touched: the queue may already be gone.
    // What the loop's own bookkeeping throws (a list that cannot grow to
    // take a stolen task) is logged and the worker goes on: its queued tasks
    // still run, and no waiter is left behind.
    for (;;) {
        try {
            while (!self->stopping(lock)) {
                bool worked = false;
                if (!(observes_memory_ && must_hold_back(*self, lock))) {
                    if (self->stopping(lock)) {
                        break;
                    }
                    // Idle from the moment its own lists come up empty, before it
                    // looks to steal: a push from then on hands it the task, or queues
                    // the task elsewhere and asks it to look again (see `push`).
                    bool found = self->tasks(lock).has_queued();
                    if (!found) {
                        if (!self->idle.load(std::memory_order_relaxed)) {
                            self->idle.store(true, std::memory_order_seq_cst);
                        }
                        found = steal_into(*self, lock);
                    }
                    if (found) {
                        if (self->idle.load(std::memory_order_relaxed)) {
                            self->idle.store(false, std::memory_order_relaxed);
                        }
                        worked = self->run_next(lock, *this);
                    }
                }
                if (worked) {
                    idle = first_idle_wait;
                    deadline = clock::now() + idle;
                    continue;
                }
                if (self->stopping(lock)) {
                    break;
                }
                // A push that queued a task elsewhere after this worker's look asks
                // it to look again, and wakes it only once it sleeps (see `push`).
                self->sleeping.store(true, std::memory_order_seq_cst);
                if (self->look_again.exchange(false, std::memory_order_seq_cst)) {
                    self->sleeping.store(false, std::memory_order_relaxed);
                    continue;
                }
                const bool unbounded = idle_waits_unbounded.load(std::memory_order_relaxed);
                if (unbounded) {
                    asleep_without_deadline.fetch_add(1, std::memory_order_seq_cst);
                }
                const auto woken = self->wait_until(lock, unbounded ? clock::now() + unbounded_idle_wait : deadline);
                if (unbounded) {
                    asleep_without_deadline.fetch_sub(1, std::memory_order_seq_cst);
                }
                self->sleeping.store(false, std::memory_order_relaxed);
                if (!self->stopping(lock) && pools_stopped_for_exit()) {
                    lock.unlock();
                    ::async::impl::park_if_stopped();
                }
                if (woken == std::cv_status::timeout) {
                    idle = std::min<std::chrono::milliseconds>(idle * 2, longest_idle_wait);
                    deadline = clock::now() + idle;
                }
            }
            break;
        } catch (...) {
            ::async::impl::log_undelivered(std::current_exception(), "a worker's loop");
            if (!lock.owns_lock()) {
                lock.lock();
            }
            deadline = clock::now() + idle;
        }
    }
    current_worker = nullptr;
    ::async::impl::set_current_thread_queue(nullptr);
}

namespace impl {

void set_unbounded_idle_waits(bool unbounded) noexcept
{
    idle_waits_unbounded.store(unbounded, std::memory_order_seq_cst);
}

int workers_asleep_without_deadline() noexcept
{
    return asleep_without_deadline.load(std::memory_order_seq_cst);
}

} // namespace impl

} // namespace async
