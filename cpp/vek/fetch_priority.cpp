#include "vek/fetch_priority.hpp"

#include <utility>

namespace vek {

std::int32_t fetch_priority::current() const
{
    std::lock_guard lock(mutex_);
    return priority_;
}

void fetch_priority::raise(std::int32_t priority)
{
    std::lock_guard lock(mutex_);
    if (priority <= priority_) {
        return;
    }
    priority_ = priority;
    if (read_) {
        read_->set_priority(priority);
    }
}

void fetch_priority::set(std::int32_t priority)
{
    std::lock_guard lock(mutex_);
    priority_ = priority;
    if (read_) {
        read_->set_priority(priority);
    }
}

void fetch_priority::track(std::shared_ptr<async::promise<base::read_buffer>> read, std::int32_t started_at)
{
    {
        std::lock_guard lock(mutex_);
        if (!over_) {
            read_ = std::move(read);
            if (priority_ != started_at) {
                read_->set_priority(priority_);
            }
            return;
        }
        if (!cancelled_) {
            return;
        }
    }
    // Cancelled before it was known here; cancelled outside the lock, since
    // cancelling destroys the read's continuation.
    read->cancel();
}

void fetch_priority::finished()
{
    std::shared_ptr<async::promise<base::read_buffer>> done;
    {
        std::lock_guard lock(mutex_);
        over_ = true;
        done = std::move(read_);
    }
    // Dropped outside the lock: the read may hold the last reference to the
    // continuation that is running now.
}

void fetch_priority::cancel()
{
    std::shared_ptr<async::promise<base::read_buffer>> read;
    {
        std::lock_guard lock(mutex_);
        if (over_) {
            return;
        }
        over_ = true;
        cancelled_ = true;
        read = std::move(read_);
    }
    if (read) {
        read->cancel();
    }
}

} // namespace vek
