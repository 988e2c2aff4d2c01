#include "async/main_queue.hpp"

#include <pthread.h>

#include <new>
#include <utility>

#include "async/exception.hpp"

namespace async {

namespace {

std::shared_ptr<main_queue::impl> make_main_queue()
{
    auto q = std::make_shared<main_queue::impl>("M");
    base::register_atfork_handler(q);
    q->start();
    return q;
}

} // namespace

main_queue::main_queue() : queue(make_main_queue()) {}

main_queue::impl::impl(std::string name) : queue::impl(std::move(name)) {}

main_queue::impl::~impl()
{
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard lock(core_->mutex);
        core_->stop = true;
        thread = std::move(core_->thread);
    }
    core_->cv.notify_all();
    if (!thread) {
        return; // forgotten in a forked child
    }
    if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();
    } else if (thread->joinable()) {
        thread->join();
    }
}

void main_queue::impl::start()
{
    std::lock_guard lock(core_->mutex);
    core_->thread = std::make_unique<std::thread>([this, c = core_] { run(c); });
}

void main_queue::impl::child(std::any)
{
    new (&core_->mutex) std::mutex;
    new (&core_->cv) std::condition_variable;
    core_->stop = true;
    (void)core_->thread.release();
    mark_forked();
}

bool main_queue::impl::is_current_thread() const
{
    return ::async::impl::current_thread_queue() == this;
}

void main_queue::impl::wake_all()
{
    { std::lock_guard lock(core_->mutex); }
    core_->cv.notify_all();
}

void main_queue::impl::push(::async::impl::task_record task)
{
    {
        std::lock_guard lock(core_->mutex);
        core_->tasks.insert(std::move(task), this, 0);
    }
    core_->cv.notify_one();
}

std::uint32_t main_queue::impl::pending_count()
{
    std::lock_guard lock(core_->mutex);
    return core_->tasks.queued_count();
}

void main_queue::impl::clear()
{
    std::vector<::async::impl::task_record> dropped;
    std::lock_guard lock(core_->mutex);
    dropped = core_->tasks.take_all();
    for (auto& t : dropped) {
        t.release_handle();
    }
    // `dropped` is declared first, so the callables die after the unlock.
}

std::int32_t main_queue::impl::thread_count()
{
    return 1;
}

std::int32_t main_queue::impl::find(id_type& handle) const
{
    if (handle.holder.load(std::memory_order_acquire) != this) {
        return -1;
    }
    const std::int32_t slot = handle.slot.load(std::memory_order_relaxed);
    return core_->tasks.holds(slot, &handle) ? slot : -1;
}

bool main_queue::impl::detach(id_type& handle)
{
    std::lock_guard lock(core_->mutex);
    const auto slot = find(handle);
    if (slot < 0) {
        return false;
    }
    core_->tasks.detach(slot);
    return true;
}

std::int32_t main_queue::impl::priority(id_type& handle)
{
    std::lock_guard lock(core_->mutex);
    const auto slot = find(handle);
    return slot < 0 ? -1 : core_->tasks.priority(slot);
}

void main_queue::impl::set_priority(id_type& handle, std::int32_t priority)
{
    std::lock_guard lock(core_->mutex);
    const auto slot = find(handle);
    if (slot >= 0 && !core_->tasks.is_running(slot) && core_->tasks.priority(slot) != priority) {
        core_->tasks.set_priority(slot, priority);
    }
}

void main_queue::impl::erase(id_type& handle)
{
    ::async::impl::task_record erased; // destroyed after the unlock
    std::lock_guard lock(core_->mutex);
    const auto slot = find(handle);
    if (slot >= 0 && !core_->tasks.is_running(slot)) {
        erased = core_->tasks.take(slot);
        erased.release_handle();
    }
}

void main_queue::impl::erase_or_wait(id_type& handle)
{
    ::async::impl::task_record erased;
    {
        std::lock_guard lock(core_->mutex);
        const auto slot = find(handle);
        if (slot < 0) {
            return;
        }
        if (!core_->tasks.is_running(slot)) {
            erased = core_->tasks.take(slot);
            erased.release_handle();
            return;
        }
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
    std::unique_lock lock(c->mutex);
    // Once stopped, only `c` is touched: the queue may already be gone.
    while (!c->stop) {
        task_function callable;
        const std::int32_t slot = c->tasks.start_next(callable);
        if (slot < 0) {
            c->cv.wait(lock);
            continue;
        }
        lock.unlock();
        try {
            callable();
        } catch (...) {
            report_error(std::current_exception());
        }
        callable = nullptr;
        lock.lock();
        c->tasks.finish(slot);
    }
    ::async::impl::set_current_thread_queue(nullptr);
}

} // namespace async
