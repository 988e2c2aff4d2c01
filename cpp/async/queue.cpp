#include "async/queue.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "async/exit_stop.hpp"
#include "async/impl/handle_users.hpp"

#include "base/fork_safe_mutex.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"

namespace async {

namespace impl {

namespace {

// Waiters on task handles sleep on one of a fixed set of buckets chosen by
// the handle's address, so a released handle never has to be touched after
// its queue pointer is cleared: its owner may free it at once.
struct wait_bucket {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<int> waiters{0};
    // The queues that handle operations on handles of this bucket work on,
    // each with the number of those operations; guarded by `mutex`.
    std::vector<std::pair<const queue::impl*, int>> users;
};

constexpr std::size_t bucket_count = 64;

std::array<wait_bucket, bucket_count>* buckets_instance = nullptr;

// Only the forking thread lives on in a child: a bucket lock that another
// thread held at the fork would never be released, and the waiters and users
// counted are threads that do not exist. Every bucket starts afresh; what the
// old state held is abandoned, not destroyed, as it may be half-changed.
void reset_buckets_in_child()
{
    for (auto& bucket : *buckets_instance) {
        new (&bucket) wait_bucket;
    }
}

std::array<wait_bucket, bucket_count>& all_buckets()
{
    static auto* const buckets = [] {
        buckets_instance = new std::array<wait_bucket, bucket_count>;
        ::pthread_atfork(nullptr, nullptr, reset_buckets_in_child);
        return buckets_instance;
    }();
    return *buckets;
}

// Made while the library loads: a fork that caught another thread making
// them would leave the child waiting for that thread's first use to end.
[[maybe_unused]] auto* const buckets_made_at_load = &all_buckets();

wait_bucket& bucket_for(const void* address)
{
    const auto bits = reinterpret_cast<std::uintptr_t>(address);
    return all_buckets()[(bits >> 4) % bucket_count];
}

// The pins the calling thread holds, by bucket and queue; null while it
// holds none. Made with the first pin and freed with the last, so that no
// thread ends with a destructor to run on it: a Python thread's storage is
// reused by the next thread without any ordering the sanitizer could see.
using pin_key = std::pair<const wait_bucket*, const queue::impl*>;
thread_local std::vector<pin_key>* own_pins = nullptr;

int users_of(const wait_bucket& bucket, const queue::impl* q)
{
    for (const auto& [user, count] : bucket.users) {
        if (user == q) {
            return count;
        }
    }
    return 0;
}

int own_pins_of(const wait_bucket& bucket, const queue::impl* q)
{
    if (own_pins == nullptr) {
        return 0;
    }
    return static_cast<int>(std::count(own_pins->begin(), own_pins->end(), pin_key(&bucket, q)));
}

thread_local const queue::impl* current_queue = nullptr;

} // namespace

task_record::task_record(task_record&& other) noexcept
    : function(std::move(other.function))
    , handle(std::exchange(other.handle, nullptr))
    , priority(other.priority)
{
}

task_record& task_record::operator=(task_record&& other) noexcept
{
    if (this != &other) {
        release_handle();
        function = std::move(other.function);
        handle = std::exchange(other.handle, nullptr);
        priority = other.priority;
    }
    return *this;
}

task_record::~task_record()
{
    release_handle();
}

void task_record::release_handle() noexcept
{
    if (auto* h = std::exchange(handle, nullptr)) {
        release_task_handle(*h);
    }
}

void release_task_handle(queue::id_type& handle) noexcept
{
    auto& bucket = bucket_for(&handle);
    handle.holder.store(nullptr, std::memory_order_seq_cst);
    // From here on `handle` may already be freed by its owner.
    if (bucket.waiters.load(std::memory_order_seq_cst) != 0) {
        {
            std::lock_guard lock(bucket.mutex);
        }
        bucket.cv.notify_all();
    }
}

void wait_while_held(queue::id_type& handle, const queue::impl* holder)
{
    for (int spins = 0; spins < 100; ++spins) {
        if (handle.holder.load(std::memory_order_acquire) != holder) {
            return;
        }
        std::this_thread::yield();
    }
    auto& bucket = bucket_for(&handle);
    std::unique_lock lock(bucket.mutex);
    bucket.waiters.fetch_add(1, std::memory_order_seq_cst);
    bucket.cv.wait(lock, [&] { return handle.holder.load(std::memory_order_seq_cst) != holder; });
    bucket.waiters.fetch_sub(1, std::memory_order_relaxed);
}

// The queue pointer is read and the operation registered under the bucket's
// lock. A dying queue clears the pointers first, then looks at every bucket
// under its lock: an operation that read the pointer before it was cleared is
// registered by then and waited for; one that comes later reads null.
handle_pin::handle_pin(queue::id_type& handle) : bucket_(&bucket_for(&handle)), queue_(nullptr)
{
    auto& bucket = *static_cast<wait_bucket*>(bucket_);
    std::lock_guard lock(bucket.mutex);
    queue_ = handle.holder.load(std::memory_order_acquire);
    if (queue_ == nullptr) {
        return;
    }
    auto found = std::find_if(bucket.users.begin(), bucket.users.end(),
                              [&](const auto& entry) { return entry.first == queue_; });
    if (found != bucket.users.end()) {
        ++found->second;
    } else {
        bucket.users.emplace_back(queue_, 1);
    }
    if (own_pins == nullptr) {
        own_pins = new std::vector<pin_key>();
    }
    own_pins->emplace_back(&bucket, queue_);
}

handle_pin::~handle_pin()
{
    if (queue_ == nullptr) {
        return;
    }
    // The queue may be gone by now: its address is only compared.
    auto& bucket = *static_cast<wait_bucket*>(bucket_);
    own_pins->erase(std::find(own_pins->begin(), own_pins->end(), pin_key(&bucket, queue_)));
    if (own_pins->empty()) {
        delete std::exchange(own_pins, nullptr);
    }
    {
        std::lock_guard lock(bucket.mutex);
        auto found = std::find_if(bucket.users.begin(), bucket.users.end(),
                                  [&](const auto& entry) { return entry.first == queue_; });
        if (--found->second == 0) {
            bucket.users.erase(found);
        }
    }
    bucket.cv.notify_all();
}

void wait_for_handle_users(const queue::impl* q)
{
    for (auto& bucket : all_buckets()) {
        const int own = own_pins_of(bucket, q);
        std::unique_lock lock(bucket.mutex);
        bucket.cv.wait(lock, [&] { return users_of(bucket, q) <= own; });
    }
}

const queue::impl* current_thread_queue() noexcept
{
    return current_queue;
}

void set_current_thread_queue(const queue::impl* q) noexcept
{
    current_queue = q;
}

void run_or_enqueue(const queue& q, task_function task, queue::id_type* handle)
{
    if (runs_inline(q)) {
        task();
        return;
    }
    q.submit(std::move(task), urgent_priority, handle);
}

} // namespace impl

// ---- queue handle ----

void queue::submit(task_function task, std::int32_t priority, id_type* handle) const
{
    // A task that queues more work once the process exits goes no further.
    ::async::impl::park_if_stopped_in_task();
    impl_->push(::async::impl::task_record(std::move(task), handle, priority));
}

std::int32_t queue::thread_count() const
{
    return impl_->thread_count();
}

std::uint32_t queue::pending_count() const
{
    return impl_->pending_count();
}

void queue::clear() const
{
    impl_->clear();
}

void queue::wake_all() const
{
    impl_->wake_all();
}

bool queue::is_current_thread() const
{
    return impl_ && impl_->is_current_thread();
}

void queue::set_error_handler(error_handler handler) const
{
    impl_->set_error_handler(std::move(handler));
}

std::int32_t queue::priority(id_type& handle)
{
    ::async::impl::handle_pin pin(handle);
    return pin.get() ? pin.get()->priority(handle) : -1;
}

void queue::set_priority(id_type& handle, std::int32_t priority)
{
    ::async::impl::handle_pin pin(handle);
    if (auto* q = pin.get()) {
        q->set_priority(handle, priority);
    }
}

void queue::erase(id_type& handle)
{
    ::async::impl::handle_pin pin(handle);
    if (auto* q = pin.get()) {
        q->erase(handle);
    }
}

void queue::erase_or_wait(id_type& handle)
{
    ::async::impl::handle_pin pin(handle);
    if (auto* q = pin.get()) {
        q->erase_or_wait(handle);
    }
}

void queue::wait(id_type& handle)
{
    ::async::impl::handle_pin pin(handle);
    if (auto* q = pin.get()) {
        q->wait(handle);
    }
}

bool queue::detach(id_type& handle)
{
    ::async::impl::handle_pin pin(handle);
    return pin.get() && pin.get()->detach(handle);
}

void queue::release_handle(id_type& handle)
{
    ::async::impl::handle_pin pin(handle);
    auto* q = pin.get();
    if (q && !q->detach(handle)) {
        // Finishing right now: wait until the queue is done with the handle.
        ::async::impl::wait_while_held(handle, q);
    }
}

// ---- queue implementation base ----

queue::impl::impl(std::string name) : name_(std::move(name)) {}

queue::impl::~impl() = default;

std::any queue::impl::prepare()
{
    return {};
}

void queue::impl::parent(std::any) {}

void queue::impl::mark_forked() noexcept
{
    new (&handler_mutex_) std::mutex;
    forked_.store(true, std::memory_order_release);
    // The tasks this queue holds are the parent's, and a thread of the parent
    // may have been changing its lists at the fork: destroying one of them,
    // or the lists, could wait for a lock that thread held or read what it
    // left half-changed. The queue lives on with them, never run, and the
    // handles that name it stay valid.
    (void)new std::shared_ptr<base::atfork_handler>(shared_from_this());
}

void queue::impl::set_error_handler(error_handler handler)
{
    auto shared = std::make_shared<const error_handler>(std::move(handler));
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(shared);
}

void queue::impl::report_error(std::exception_ptr error) noexcept
{
    try {
        std::shared_ptr<const error_handler> handler;
        {
            std::lock_guard lock(handler_mutex_);
            handler = handler_;
        }
        if (handler && *handler) {
            (*handler)(error);
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            base::log_error(base::logger_names::async, "Unhandled error in a task on queue {}: {}", name_, e.what());
        } catch (...) {
            base::log_error(base::logger_names::async, "Unhandled error in a task on queue {}", name_);
        }
    } catch (...) {
        // Reporting must never take the queue's thread down.
    }
}

// ---- process-wide handles ----

namespace {

// A fork may catch another thread reading a handle; the child, whose
// services replace these handles, must still be able to take the lock.
struct published_queues {
    base::fork_safe_mutex mutex;
    queue main;
    queue general;
};

published_queues& published()
{
    static auto* instance = new published_queues;
    return *instance;
}

// Made while the library loads, for the same reason as the wait buckets.
[[maybe_unused]] auto* const published_made_at_load = &published();

void replace(queue published_queues::*slot, queue q)
{
    auto& p = published();
    {
        std::lock_guard lock(p.mutex);
        std::swap(p.*slot, q);
    }
    // `q` now holds the previous queue, released outside the lock.
}

} // namespace

queue current_main_queue()
{
    auto& p = published();
    std::lock_guard lock(p.mutex);
    return p.main;
}

void set_current_main_queue(queue q)
{
    replace(&published_queues::main, std::move(q));
}

queue general_bg_queue()
{
    auto& p = published();
    std::lock_guard lock(p.mutex);
    return p.general;
}

void set_general_bg_queue(queue q)
{
    replace(&published_queues::general, std::move(q));
}

bool is_main_thread()
{
    auto main = current_main_queue();
    return !main || main.is_current_thread();
}

void run_on_main(task_function task)
{
    auto main = current_main_queue();
    if (!main || main.is_current_thread()) {
        task();
        return;
    }
    main.submit(std::move(task), urgent_priority, nullptr);
}

namespace {

// A task that settles its end when it has run, and when it is dropped unrun.
class task_with_end {
public:
    task_with_end(task_function task, std::promise<void> end) : task_(std::move(task)), end_(std::move(end)) {}
    task_with_end(task_with_end&& other) noexcept
        : task_(std::move(other.task_))
        , end_(std::move(other.end_))
        , settled_(std::exchange(other.settled_, true))
    {
    }
    task_with_end& operator=(task_with_end&&) = delete;
    ~task_with_end() { settle(); }

    void operator()()
    {
        try {
            task_();
        } catch (...) {
            settle();
            throw;
        }
        settle();
    }

private:
    void settle() noexcept
    {
        if (!settled_) {
            settled_ = true;
            end_.set_value();
        }
    }

    task_function task_;
    std::promise<void> end_;
    bool settled_ = false;
};

} // namespace

std::future<void> run_on_main_with_end(task_function task)
{
    std::promise<void> end;
    auto ended = end.get_future();
    run_on_main(task_with_end(std::move(task), std::move(end)));
    return ended;
}

} // namespace async
