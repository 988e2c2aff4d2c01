#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace icm {

namespace impl {

// Every entry counts 1 towards the limit.
struct default_size_getter {
    template <typename V>
    std::int64_t operator()(const V&) const noexcept
    {
        return 1;
    }
};

// No entry is ever in use.
struct default_usage_checker {
    template <typename V>
    bool operator()(const V&) const noexcept
    {
        return false;
    }
};

} // namespace impl

// A cache bounded by the total size of its entries, evicting the least
// recently used entries that are not in use. The size policy gives an entry's
// size from its value; the usage policy tells whether an entry is in use and
// so must stay.
template <typename K, typename V, typename SizeGetter = impl::default_size_getter,
          typename UsageChecker = impl::default_usage_checker, typename Hash = std::hash<K>>
class lru_cache {
public:
    using key_type = K;
    using mapped_type = V;

    explicit lru_cache(std::int64_t limit, SizeGetter size_getter = {}, UsageChecker usage_checker = {})
        : limit_(limit)
        , size_getter_(std::move(size_getter))
        , usage_checker_(std::move(usage_checker))
    {
    }

    lru_cache(const lru_cache&) = delete;
    lru_cache& operator=(const lru_cache&) = delete;

    // The value for key, or null; a hit becomes the most recently used entry.
    V* find(const K& key)
    {
        auto it = map_.find(key);
        if (it == map_.end()) {
            return nullptr;
        }
        recency_.splice(recency_.end(), recency_, it->second.position);
        return &it->second.value;
    }

    // As `find`, and the hit's size is taken again from its value, which may
    // have grown or shrunk since it was weighed: the total then evicts as an
    // insertion does, never the hit itself.
    V* find_reweighed(const K& key)
    {
        auto it = map_.find(key);
        if (it == map_.end()) {
            return nullptr;
        }
        recency_.splice(recency_.end(), recency_, it->second.position);
        const std::int64_t size = size_getter_(it->second.value);
        total_ += size - it->second.size;
        it->second.size = size;
        evict(it->second.position);
        return &it->second.value;
    }

    // Adds the entry when key is absent (a present key keeps its value and
    // only becomes the most recently used), then evicts while the total is
    // above the limit. The entry just inserted or refreshed is never evicted.
    V& insert(const K& key, V value)
    {
        auto [it, inserted] = map_.try_emplace(key, map_value_type{std::move(value), recency_.end(), 0});
        if (inserted) {
            try {
                recency_.push_back(&*it);
            } catch (...) {
                map_.erase(it);
                throw;
            }
            it->second.position = std::prev(recency_.end());
            it->second.size = size_getter_(it->second.value);
            total_ += it->second.size;
        } else {
            recency_.splice(recency_.end(), recency_, it->second.position);
        }
        evict(it->second.position);
        return it->second.value;
    }

    // Removes every entry; the limit stays.
    void clear() noexcept
    {
        recency_.clear();
        map_.clear();
        total_ = 0;
    }

    [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
    [[nodiscard]] bool empty() const noexcept { return map_.empty(); }
    [[nodiscard]] std::int64_t total() const noexcept { return total_; }
    [[nodiscard]] std::int64_t limit() const noexcept { return limit_; }

    // Keys from the least to the most recently used.
    template <typename F>
    void for_each_key(F&& f) const
    {
        for (const auto* entry : recency_) {
            f(entry->first);
        }
    }

private:
    struct map_value_type;
    using map_type = std::unordered_map<K, map_value_type, Hash>;
    using entry_type = typename map_type::value_type;
    using recency_list = std::list<entry_type*>;

    struct map_value_type {
        V value;
        typename recency_list::iterator position;
        // The size the total counts for the entry: what the size policy
        // gave when the entry was last weighed.
        std::int64_t size;
    };

    void evict(typename recency_list::iterator keep)
    {
        auto it = recency_.begin();
        while (total_ > limit_ && it != keep) {
            entry_type* entry = *it;
            if (usage_checker_(entry->second.value)) {
                ++it;
                continue;
            }
            total_ -= entry->second.size;
            it = recency_.erase(it);
            map_.erase(map_.find(entry->first));
        }
    }

    map_type map_;
    recency_list recency_;
    std::int64_t limit_;
    std::int64_t total_ = 0;
    SizeGetter size_getter_;
    UsageChecker usage_checker_;
};

} // namespace icm
