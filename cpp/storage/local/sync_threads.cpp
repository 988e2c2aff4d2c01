#include "storage/local/sync_threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

#include "base/atfork_handler.hpp"

namespace storage::impl {

namespace {

// Room for a sync, the file-sync hook's call and a sanitizer's frames.
constexpr std::size_t kept_stack_bytes = std::size_t{256} << 10;

// Threads waiting for a share of the current run. A run offers `offered`
// shares; each thread that takes one runs `work` and reports back. When the
// caller's own call returns it withdraws the shares not taken and waits for
// those that were.
class kept_threads {
public:
    void run(std::size_t helpers, const std::function<void()>& work)
    {
        if (in_child_) {
            work();
            return;
        }
        {
            std::unique_lock lock(mutex_);
            while (made_ < helpers && make_one()) {
            }
            work_ = &work;
            offered_ = std::min(helpers, made_);
            taken_ = 0;
            finished_ = 0;
        }
        offered_changed_.notify_all();
        work();
        std::unique_lock lock(mutex_);
        offered_ = taken_;
        finished_changed_.wait(lock, [&] { return finished_ == taken_; });
        work_ = nullptr;
    }

    // After a fork the child has none of the parent's threads, and its
    // locks may have been held by them. It makes no threads of its own: a
    // thread made there may take the stack, and so the id, of one of the
    // parent's, which the thread checker refuses; its syncs run one after
    // the other on the calling thread, where the first one's journal
    // commit carries most of what the others would write.
    void forget_in_child() noexcept
    {
        in_child_ = true;
        new (&mutex_) std::mutex;
        new (&offered_changed_) std::condition_variable;
        new (&finished_changed_) std::condition_variable;
        made_ = 0;
        work_ = nullptr;
        offered_ = taken_ = finished_ = 0;
    }

private:
    // Called with the lock held. The threads sync and wait, nothing deeper:
    // a small stack keeps the address space they hold for the process's
    // life small too (under an address-space limit a default 8 MiB stack
    // counts whole, touched or not).
    bool make_one()
    {
        pthread_attr_t attributes;
        if (::pthread_attr_init(&attributes) != 0) {
            return false;
        }
        const bool sized = ::pthread_attr_setstacksize(&attributes, kept_stack_bytes) == 0 &&
                           ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
        pthread_t thread;
        const bool made = sized && ::pthread_create(&thread, &attributes, &kept_threads::start, this) == 0;
        ::pthread_attr_destroy(&attributes);
        made_ += made ? 1 : 0;
        return made;
    }

    static void* start(void* self)
    {
        static_cast<kept_threads*>(self)->serve();
        return nullptr;
    }

    void serve()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            offered_changed_.wait(lock, [&] { return taken_ < offered_; });
            ++taken_;
            const auto* work = work_;
            lock.unlock();
            (*work)();
            lock.lock();
            ++finished_;
            finished_changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable offered_changed_;
    std::condition_variable finished_changed_;
    std::size_t made_ = 0;
    // Set in a child made by a fork, before any of its threads runs.
    bool in_child_ = false;
    const std::function<void()>* work_ = nullptr;
    std::size_t offered_ = 0;
    std::size_t taken_ = 0;
    std::size_t finished_ = 0;
};

kept_threads& threads()
{
    // Never destroyed: the kept threads wait on it until the process ends.
    static auto* const kept = new kept_threads;
    return *kept;
}

class threads_in_child final : public base::atfork_handler {
public:
    void child(std::any) override { threads().forget_in_child(); }
};

std::shared_ptr<threads_in_child> register_threads_in_child()
{
    auto handler = std::make_shared<threads_in_child>();
    base::register_atfork_handler(handler);
    return handler;
}

[[maybe_unused]] auto* const threads_made_at_load = &threads();
[[maybe_unused]] const auto threads_forgotten_in_child = register_threads_in_child();

} // namespace

void run_on_sync_threads(std::size_t helpers, const std::function<void()>& work)
{
    threads().run(helpers, work);
}

} // namespace storage::impl
