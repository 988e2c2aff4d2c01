#include "storage/dispatch/work_queues.hpp"

#include <algorithm>
#include <mutex>
#include <new>

#include <pthread.h>

#include "async/bg_queue.hpp"
#include "base/system_resources.hpp"

namespace storage {

namespace {

struct queue_holder {
    std::mutex mutex;
    async::queue queue;
};

struct holders {
    queue_holder storage;
    queue_holder fallback_general;
};

holders* holders_instance = nullptr;

// A fork may catch another thread holding a mutex (making a queue, say);
// only the forking thread lives on in the child, so the child starts with
// fresh mutexes.
void reset_mutexes_in_child()
{
    new (&holders_instance->storage.mutex) std::mutex();
    new (&holders_instance->fallback_general.mutex) std::mutex();
}

// The holders are never destroyed: worker and main-queue threads still run
// while the process exits, and must not find a destroyed queue or mutex.
holders& all_holders()
{
    static holders* const created = [] {
        holders_instance = new holders;
        ::pthread_atfork(nullptr, nullptr, reset_mutexes_in_child);
        return holders_instance;
    }();
    return *created;
}

queue_holder& storage_holder()
{
    return all_holders().storage;
}

queue_holder& fallback_general_holder()
{
    return all_holders().fallback_general;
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
