#include "vek/chunk_cache.hpp"

#include "async/continuation_target.hpp"
#include "vek/errors.hpp"

namespace vek {

chunk_cache::chunk_cache(std::uint64_t budget)
    : guarded_(std::make_shared<guarded>())
{
    guarded_->data = std::make_shared<state>();
    guarded_->data->budget = budget;
}

void chunk_cache::request(const std::shared_ptr<storage::reader>& reader, const std::string& path,
                          const chunk_properties& properties, callback done)
{
    auto shared = guarded_;
    {
        std::unique_lock lock(shared->mutex);
        auto& s = *shared->data;
        auto found = s.entries.find(path);
        if (found != s.entries.end()) {
            if (found->second.chunk) {
                s.recency.splice(s.recency.begin(), s.recency, found->second.recency);
                auto chunk = found->second.chunk;
                lock.unlock();
                done(std::move(chunk), nullptr);
            } else {
                found->second.waiters.push_back(std::move(done));
            }
            return;
        }
        s.recency.push_front(path);
        auto& created = s.entries[path];
        created.recency = s.recency.begin();
        created.waiters.push_back(std::move(done));
    }
    reader->get(path, storage::whole_object, {})
        .then(
            [shared, path, properties](async::result<base::read_buffer>&& r) {
                std::shared_ptr<const decoded_chunk> chunk;
                std::exception_ptr error;
                if (r.has_value()) {
                    try {
                        chunk = std::make_shared<const decoded_chunk>(decode_whole_chunk(std::move(r.value()), properties));
                    } catch (...) {
                        error = std::current_exception();
                    }
                } else {
                    error = std::make_exception_ptr(dataset_corrupted(corruption::chunk_load_failed));
                }
                finish(shared->data, shared->mutex, path, std::move(chunk), error);
            },
            async::continuation_target::any_thread());
}

void chunk_cache::finish(const std::shared_ptr<state>& shared, std::mutex& mutex, const std::string& path,
                         std::shared_ptr<const decoded_chunk> chunk, std::exception_ptr error)
{
    std::vector<callback> waiters;
    {
        std::lock_guard lock(mutex);
        auto& s = *shared;
        auto found = s.entries.find(path);
        waiters = std::move(found->second.waiters);
        if (!chunk) {
            s.recency.erase(found->second.recency);
            s.entries.erase(found);
        } else {
            found->second.chunk = chunk;
            found->second.bytes = chunk->data_bytes();
            s.used += found->second.bytes;
            // Drop the least recently used chunks, never the one just read
            // and never one still being read.
            auto victim = s.recency.end();
            while (s.used > s.budget && victim != s.recency.begin()) {
                --victim;
                auto entry = s.entries.find(*victim);
                if (*victim == path || !entry->second.chunk) {
                    continue;
                }
                s.used -= entry->second.bytes;
                victim = s.recency.erase(victim);
                s.entries.erase(entry);
            }
        }
    }
    for (auto& waiter : waiters) {
        waiter(chunk, error);
    }
}

std::uint64_t chunk_cache::used_bytes() const
{
    std::lock_guard lock(guarded_->mutex);
    return guarded_->data->used;
}

bool chunk_cache::holds(const std::string& path) const
{
    std::lock_guard lock(guarded_->mutex);
    const auto found = guarded_->data->entries.find(path);
    return found != guarded_->data->entries.end() && found->second.chunk;
}

} // namespace vek
