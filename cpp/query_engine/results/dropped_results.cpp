#include "query_engine/results/dropped_results.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace query_engine {

dropped_results::~dropped_results()
{
    destroy_waiting();
}

dropped_results::held_list dropped_results::take_locked() noexcept
{
    held_list taken;
    if (held_by_ != ::getpid()) {
        // Inherited over a fork: the parent's objects are left, never
        // destroyed here.
        for (auto& held : held_) {
            static_cast<void>(held.release());
        }
    } else {
        for (std::size_t i = 0; i < count_; ++i) {
            taken[i] = std::move(held_[i]);
        }
    }
    count_ = 0;
    held_by_ = ::getpid();
    return taken;
}

std::unique_ptr<dropped_result> dropped_results::defer(std::unique_ptr<dropped_result> result) noexcept
{
    if (!result) {
        return result;
    }
    const std::lock_guard lock(mutex_);
    if (closed_) {
        return result;
    }
    if (held_by_ != ::getpid()) {
        // Nothing of the parent's is destroyed by the child; the list
        // starts empty in this process.
        static_cast<void>(take_locked());
    }
    if (count_ == capacity) {
        return result;
    }
    held_[count_++] = std::move(result);
    return nullptr;
}

void dropped_results::destroy_waiting() noexcept
{
    held_list taken;
    {
        const std::lock_guard lock(mutex_);
        if (count_ == 0) {
            return;
        }
        taken = take_locked();
    }
    // `taken` goes here, outside the lock: a teardown that drops another
    // result defers it without waiting for this one.
}

void dropped_results::close() noexcept
{
    held_list taken;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        taken = take_locked();
    }
}

std::size_t dropped_results::waiting() noexcept
{
    const std::lock_guard lock(mutex_);
    return held_by_ == ::getpid() ? count_ : 0;
}

namespace {

// Every thread's list, for the interpreter's exit to close them all. A
// list is shared by its thread and this record, so that closing one whose
// thread is ending meanwhile is safe. Never destroyed: a thread may drop a
// result at exit.
struct thread_lists {
    base::fork_safe_mutex mutex;
    // Under `mutex`.
    std::vector<std::shared_ptr<dropped_results>> lists;
    bool closed = false;
};

thread_lists& every_thread_list()
{
    static auto* const lists = new thread_lists();
    return *lists;
}

// The calling thread's list, made and recorded on its first use; as the
// thread ends its results are destroyed there.
class thread_list {
public:
    thread_list() : results_(std::make_shared<dropped_results>())
    {
        auto& every = every_thread_list();
        bool closed = false;
        {
            const std::lock_guard lock(every.mutex);
            every.lists.push_back(results_);
            closed = every.closed;
        }
        if (closed) {
            results_->close();
        }
    }
    thread_list(const thread_list&) = delete;
    thread_list& operator=(const thread_list&) = delete;
    ~thread_list()
    {
        auto& every = every_thread_list();
        try {
            const std::lock_guard lock(every.mutex);
            std::erase(every.lists, results_);
        } catch (...) {
            // Left in the record, closed: the exit's close finds it empty.
        }
        results_->close();
    }

    dropped_results& results() noexcept { return *results_; }
    // Whether the thread has run a query: only then do its drops wait.
    bool runs_queries = false;

private:
    std::shared_ptr<dropped_results> results_;
};

thread_list& this_thread_list()
{
    thread_local thread_list list;
    return list;
}

} // namespace

std::unique_ptr<dropped_result> defer_dropped_result(std::unique_ptr<dropped_result> result) noexcept
{
    try {
        auto& list = this_thread_list();
        if (!list.runs_queries) {
            return result;
        }
        return list.results().defer(std::move(result));
    } catch (...) {
        // No list could be made: the caller destroys its result.
        return result;
    }
}

void destroy_results_dropped_here() noexcept
{
    try {
        auto& list = this_thread_list();
        list.runs_queries = true;
        list.results().destroy_waiting();
    } catch (...) {
        // No list could be made: nothing of this thread waits.
    }
}

std::size_t results_dropped_here() noexcept
{
    try {
        return this_thread_list().results().waiting();
    } catch (...) {
        return 0;
    }
}

void close_dropped_results() noexcept
{
    auto& every = every_thread_list();
    std::vector<std::shared_ptr<dropped_results>> lists;
    try {
        const std::lock_guard lock(every.mutex);
        every.closed = true;
        lists = every.lists;
    } catch (...) {
        // The lists could not be copied: each is closed as its thread ends.
        return;
    }
    // Outside the record's lock: a teardown may drop a result of its own.
    for (const auto& list : lists) {
        list->close();
    }
}

} // namespace query_engine
