/*
 * Runs queued tasks one at a time on a dedicated thread, or lets another thread stand in for it.
 * Pushes and lookups by handle reach the core's task list under its lock, and run takes tasks from
 * there until the core stops. The thread shares ownership of the core but not of the queue, so a
 * task may release the queue it runs on. While lent_ is set the thread starts nothing.
 */
#include "async/main_queue.hpp"

#include <pthread.h>

#include <utility>
#include <vector>

#include "async/exception.hpp"
#include "async/exit_stop.hpp"
#include "async/impl/handle_users.hpp"

namespace async {

namespace {

std::shared_ptr<main_queue::impl> make_main_queue()
{
    auto q = std::shared_ptr<main_queue::impl>(new main_queue::impl("M"), delete_unless_stopped_for_exit{});
    base::register_atfork_handler(q);
    q->start();
    return q;
}

} // namespace

main_queue::main_queue() : queue(make_main_queue()) {}

main_queue::impl::impl(std::string name) : queue::impl(std::move(name)) {}

bool main_queue::impl::end_threads()
{
    core_->request_stop();
    return core_->join();
}

main_queue::impl::~impl()
{
    // The thread has ended (see `end_threads`), unless it is this one,
    // finishing the task that released the queue; its core lives on with
    // it: no handle may still name the queue once it is freed.
    std::vector<::async::impl::task_record> dropped;
    ::async::impl::release_for_destruction(*core_, dropped);
    ::async::impl::wait_for_handle_users(this);
}

void main_queue::impl::start()
{
    // The captured core outlives the queue for as long as the thread runs; the queue itself is
    // only a plain pointer here.
    core_->start([this, c = core_] { run(c); });
}

void main_queue::impl::child(std::any)
{
    // A thread that does not exist in the child may have held the mutex, so it is re-made rather
    // than unlocked.
    core_->forget_after_fork();
    mark_forked();
}

bool main_queue::impl::is_current_thread() const
{
    // Also true for a thread holding a lent turn, since lend_turn marks it the same way.
    return ::async::impl::current_thread_queue() == this;
}

void main_queue::impl::wake_all()
{
    core_->wake();
}

void main_queue::impl::push(::async::impl::task_record task)
{
    core_->push(std::move(task), this);
}

std::uint32_t main_queue::impl::pending_count()
{
    auto lock = core_->lock();
    return core_->tasks(lock).queued_count();
}

void main_queue::impl::clear()
{
    std::vector<::async::impl::task_record> dropped;
    auto lock = core_->lock();
    dropped = core_->tasks(lock).take_all();
    for (auto& t : dropped) {
        t.release_handle();
    }
    // `dropped` is declared first, so the callables die after the unlock.
}

std::int32_t main_queue::impl::thread_count()
{
    return 1;
}

std::int32_t main_queue::impl::find(id_type& handle, const core::lock_type& held) const
{
    // Acquire pairs with the release store in task_list::insert, which makes the slot number below
    // visible. The list then confirms under the lock that the slot still belongs to this handle.
    if (handle.holder.load(std::memory_order_acquire) != this) {
        return -1;
    }
    const std::int32_t slot = handle.slot.load(std::memory_order_relaxed);
    return core_->tasks(held).holds(slot, &handle) ? slot : -1;
}

bool main_queue::impl::detach(id_type& handle)
{
    auto lock = core_->lock();
    const auto slot = find(handle, lock);
    if (slot < 0) {
        return false;
    }
    // Works on a running task as well; finish then finds no handle to release.
    core_->tasks(lock).detach(slot);
    return true;
}

std::int32_t main_queue::impl::priority(id_type& handle)
{
    auto lock = core_->lock();
    const auto slot = find(handle, lock);
    return slot < 0 ? -1 : core_->tasks(lock).priority(slot);
}

void main_queue::impl::set_priority(id_type& handle, std::int32_t priority)
{
    auto lock = core_->lock();
    const auto slot = find(handle, lock);
    auto& tasks = core_->tasks(lock);
    // A running task is in neither list, so it cannot be relinked. An unchanged priority is
    // skipped because relinking would put the task behind its equals.
    if (slot >= 0 && !tasks.is_running(slot) && tasks.priority(slot) != priority) {
        tasks.set_priority(slot, priority);
    }
}

void main_queue::impl::erase(id_type& handle)
{
    ::async::impl::task_record erased; // destroyed after the unlock
    auto lock = core_->lock();
    const auto slot = find(handle, lock);
    auto& tasks = core_->tasks(lock);
    if (slot >= 0 && !tasks.is_running(slot)) {
        erased = tasks.take(slot);
        erased.release_handle();
    }
}

void main_queue::impl::erase_or_wait(id_type& handle)
{
    ::async::impl::task_record erased;
    {
        // The lock covers only this block, because run_next needs it to finish the task that is
        // waited for below.
        auto lock = core_->lock();
        const auto slot = find(handle, lock);
        if (slot < 0) {
            return;
        }
        auto& tasks = core_->tasks(lock);
        if (!tasks.is_running(slot)) {
            erased = tasks.take(slot);
            erased.release_handle();
            return;
        }
        // The queue's own thread would be waiting for a task that cannot end until the wait
        // returns.
        if (is_current_thread()) {
            throw wait_on_same_thread();
        }
    }
    ::async::impl::wait_while_held(handle, this);
}

void main_queue::impl::wait(id_type& handle)
{
    if (is_current_thread()) {
        throw wait_on_same_thread();
    }
    ::async::impl::wait_while_held(handle, this);
}

void main_queue::impl::run(std::shared_ptr<core> c)
{
    pthread_setname_np(pthread_self(), "MainQueueThread");
    ::async::impl::set_current_thread_queue(this);
    auto lock = c->lock();
    // Once stopped, only `c` is touched: the queue may already be gone.
    while (!c->stopping(lock)) {
        // A lent turn sends the thread back to sleep even with tasks queued. After each task the
        // stop flag is checked before lent_ is read again, since that task may have released the
        // queue.
        if (lent_ || !c->run_next(lock, *this)) {
            c->wait(lock);
            if (!c->stopping(lock) && pools_stopped_for_exit()) {
                lock.unlock();
                ::async::impl::park_if_stopped();
            }
        }
    }
    ::async::impl::set_current_thread_queue(nullptr);
}

bool main_queue::impl::lend_turn()
{
    if (::async::impl::current_thread_queue() != nullptr) {
        return false;
    }
    {
        auto lock = core_->lock();
        // empty() also accounts for a running task, which has_queued() would miss.
        if (lent_ || core_->stopping(lock) || !core_->tasks(lock).empty()) {
            return false;
        }
        lent_ = true;
    }
    ::async::impl::set_current_thread_queue(this);
    return true;
}

void main_queue::impl::take_turn_back()
{
    ::async::impl::set_current_thread_queue(nullptr);
    bool queued = false;
    {
        auto lock = core_->lock();
        // Cleared only after this thread stopped counting as the queue's, so the two threads'
        // turns do not overlap.
        lent_ = false;
        queued = core_->tasks(lock).has_queued();
    }
    // A push during the turn woke the thread only for it to sleep again, so it is woken once more.
    // wake() locks the core itself and so must come after the unlock.
    if (queued) {
        core_->wake();
    }
}

main_queue_turn::main_queue_turn(const queue& main)
{
    auto lender = std::dynamic_pointer_cast<main_queue::impl>(main.shared());
    if (lender && lender->lend_turn()) {
        lender_ = std::move(lender);
    }
}

main_queue_turn::~main_queue_turn()
{
    if (lender_) {
        lender_->take_turn_back();
    }
}

} // namespace async
