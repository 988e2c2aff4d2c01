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
            enforce(s, path);
        }
    }
    for (auto& waiter : waiters) {
        waiter(chunk, error);
    }
}

void chunk_cache::enforce(state& s, const std::string& keep)
{
    auto victim = s.recency.end();
    while (s.used > s.budget && victim != s.recency.begin()) {
        --victim;
        auto entry = s.entries.find(*victim);
        if (*victim == keep || (!entry->second.chunk && !entry->second.partial && !entry->second.has_linked)) {
            continue;
        }
        s.used -= entry->second.bytes;
        victim = s.recency.erase(victim);
        s.entries.erase(entry);
    }
}

std::shared_ptr<sample_chunk> chunk_cache::sample_chunk_at(const std::shared_ptr<storage::reader>& reader,
                                                           const std::string& path, std::int32_t samples)
{
    // Kept apart from the whole chunk of the same path.
    const std::string key = std::string(1, '\0') + path;
    std::lock_guard lock(guarded_->mutex);
    auto& s = *guarded_->data;
    auto found = s.entries.find(key);
    if (found != s.entries.end()) {
        s.recency.splice(s.recency.begin(), s.recency, found->second.recency);
        return found->second.partial;
    }
    std::weak_ptr<guarded> weak = guarded_;
    auto made = sample_chunk::make(reader, path, samples, [weak, key](std::uint64_t added) {
        const auto shared = weak.lock();
        if (!shared) {
            return;
        }
        std::lock_guard grown_lock(shared->mutex);
        auto& st = *shared->data;
        const auto entry = st.entries.find(key);
        if (entry == st.entries.end()) {
            return; // dropped already; its bytes go with its last holder
        }
        entry->second.bytes += added;
        st.used += added;
        enforce(st, key);
    });
    s.recency.push_front(key);
    auto& created = s.entries[key];
    created.recency = s.recency.begin();
    created.partial = made;
    return made;
}

void chunk_cache::request_linked(const std::string& key, const linked_fetch& fetch, linked_callback done)
{
    const std::string id = std::string(1, '\1') + key;
    {
        std::unique_lock lock(guarded_->mutex);
        auto& s = *guarded_->data;
        auto found = s.entries.find(id);
        if (found != s.entries.end()) {
            if (found->second.has_linked) {
                s.recency.splice(s.recency.begin(), s.recency, found->second.recency);
                auto bytes = found->second.linked;
                lock.unlock();
                done(std::move(bytes), nullptr);
            } else {
                found->second.linked_waiters.push_back(std::move(done));
            }
            return;
        }
        s.recency.push_front(id);
        auto& created = s.entries[id];
        created.recency = s.recency.begin();
        created.linked_waiters.push_back(std::move(done));
    }
    // The fetch's end holds the cache: its waiters are answered even when
    // the dataset has been released meanwhile.
    fetch([shared = guarded_, id](base::read_buffer bytes, std::exception_ptr error) {
        std::vector<linked_callback> waiters;
        {
            std::lock_guard lock(shared->mutex);
            auto& s = *shared->data;
            auto found = s.entries.find(id);
            waiters = std::move(found->second.linked_waiters);
            found->second.linked_waiters.clear();
            if (error) {
                s.recency.erase(found->second.recency);
                s.entries.erase(found);
            } else {
                found->second.linked = bytes;
                found->second.has_linked = true;
                found->second.bytes = bytes.size();
                s.used += bytes.size();
                enforce(s, id);
            }
        }
        for (auto& waiter : waiters) {
            waiter(bytes, error);
        }
    });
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
