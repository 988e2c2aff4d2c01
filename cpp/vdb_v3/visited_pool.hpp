#pragma once

// Pooled visited markers of graph searches. A list holds one 16-bit tag per
// element; taking a list advances its tag, so a search marks nodes without
// clearing the array, which is zeroed only when the tag wraps.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vdb_v3::impl {

class visited_list {
public:
    explicit visited_list(std::uint64_t size) : tags_(size, 0) {}

    void advance()
    {
        if (++tag_ == 0) {
            std::fill(tags_.begin(), tags_.end(), 0);
            tag_ = 1;
        }
    }
    bool visited(std::uint32_t id) const noexcept { return tags_[id] == tag_; }
    void mark(std::uint32_t id) noexcept { tags_[id] = tag_; }
    const std::uint16_t* slot(std::uint32_t id) const noexcept { return tags_.data() + id; }

private:
    std::vector<std::uint16_t> tags_;
    std::uint16_t tag_ = 0;
};

// Lists are taken and returned under the pool's mutex; a list is used by one
// search at a time.
class visited_pool {
public:
    explicit visited_pool(std::uint64_t size) : size_(size) { free_.push_back(std::make_unique<visited_list>(size)); }

    std::unique_ptr<visited_list> take()
    {
        std::unique_ptr<visited_list> list;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                list = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!list) {
            list = std::make_unique<visited_list>(size_);
        }
        list->advance();
        return list;
    }

    void give_back(std::unique_ptr<visited_list> list)
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(list));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<visited_list>> free_;
    std::uint64_t size_;
};

// Returns its list to the pool on every exit.
class visited_lease {
public:
    explicit visited_lease(visited_pool& pool) : pool_(pool), list_(pool.take()) {}
    ~visited_lease() { pool_.give_back(std::move(list_)); }
    visited_lease(const visited_lease&) = delete;
    visited_lease& operator=(const visited_lease&) = delete;
    visited_list& operator*() const noexcept { return *list_; }
    visited_list* operator->() const noexcept { return list_.get(); }

private:
    visited_pool& pool_;
    std::unique_ptr<visited_list> list_;
};

} // namespace vdb_v3::impl
