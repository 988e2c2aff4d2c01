#include "storage/work_queues.hpp"

#include <algorithm>
#include <mutex>

#include "async/bg_queue.hpp"
#include "base/system_resources.hpp"

namespace storage {

namespace {

struct queue_holder {
    std::mutex mutex;
    async::queue queue;
};

// The holders are never destroyed: worker and main-queue threads still run
// while the process exits, and must not find a destroyed queue or mutex.
queue_holder& storage_holder()
{
    static auto* holder = new queue_holder;
    return *holder;
}

queue_holder& fallback_general_holder()
{
    static auto* holder = new queue_holder;
    return *holder;
}

} // namespace

async::queue storage_work_queue()
{
    auto& holder = storage_holder();
    std::lock_guard lock(holder.mutex);
    if (!holder.queue) {
        holder.queue = async::bg_queue(std::max(1, base::cpu_count()) * 8);
    }
    return holder.queue;
}

void set_storage_work_queue(async::queue q)
{
    auto& holder = storage_holder();
    async::queue previous;
    {
        std::lock_guard lock(holder.mutex);
        previous = std::exchange(holder.queue, std::move(q));
    }
}

async::queue general_work_queue()
{
    if (auto published = async::general_bg_queue()) {
        return published;
    }
    auto& holder = fallback_general_holder();
    std::lock_guard lock(holder.mutex);
    if (!holder.queue) {
        holder.queue = async::bg_queue(std::max(4, base::cpu_count()));
    }
    return holder.queue;
}

} // namespace storage
