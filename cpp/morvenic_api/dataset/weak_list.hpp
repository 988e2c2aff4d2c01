#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fork_safe_mutex.hpp"

namespace morvenic_api {

// Objects owned elsewhere, listed by weak reference: the list never keeps
// one alive. Any thread may add or ask; the references are reached only
// under the list's lock, which a forked child can always take.
template <typename T>
class weak_list {
public:
    void add(const std::shared_ptr<T>& item)
    {
        std::lock_guard lock(mutex_);
        // Expired references are swept when the list has doubled since the
        // last sweep, so adding stays amortised constant however many
        // objects come and go.
        if (items_.size() >= sweep_at_) {
            std::erase_if(items_, [](const std::weak_ptr<T>& w) { return w.expired(); });
            sweep_at_ = std::max(minimum_sweep, 2 * items_.size());
        }
        items_.push_back(item);
    }

    // The objects still alive, in the order they were added. When every
    // other owner lets go meanwhile, the caller's shares are the last ones.
    std::vector<std::shared_ptr<T>> alive() const
    {
        std::vector<std::shared_ptr<T>> out;
        std::lock_guard lock(mutex_);
        out.reserve(items_.size());
        for (const auto& w : items_) {
            if (auto held = w.lock()) {
                out.push_back(std::move(held));
            }
        }
        return out;
    }

    // Drops every reference; the objects are not touched.
    void forget_all()
    {
        std::lock_guard lock(mutex_);
        items_.clear();
        sweep_at_ = minimum_sweep;
    }

    // References held, expired ones not yet swept included.
    std::size_t held_references() const
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    static constexpr std::size_t minimum_sweep = 64;

    mutable base::fork_safe_mutex mutex_;
    std::vector<std::weak_ptr<T>> items_;
    std::size_t sweep_at_ = minimum_sweep;
};

} // namespace morvenic_api
