#include "morvlog/snapshot/heavy_floor.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/fork_safe_mutex.hpp"
#include "morvlog/locks/lock.hpp"

namespace morvlog::impl {

namespace {

// Keyed by the record's address; the weak reference tells a record that has
// gone from a new one at the same address.
struct floor_entry {
    std::weak_ptr<branch> owner;
    std::uint32_t id = 0;
};

// A forked child refreshes too: the table's lock is never inherited held.
struct floor_table {
    base::fork_safe_mutex mutex;
    std::unordered_map<const branch*, floor_entry> entries;
    std::size_t prune_at = 64;
};

floor_table& table()
{
    static floor_table t;
    return t;
}

} // namespace

std::string vacuum_lock_path(std::string_view branch_id)
{
    return lock::path_of(branch_id, "vacuum");
}

std::optional<std::uint32_t> heavy_floor_of(const std::shared_ptr<branch>& owner)
{
    auto& t = table();
    std::lock_guard guard(t.mutex);
    const auto found = t.entries.find(owner.get());
    if (found == t.entries.end() || found->second.owner.lock() != owner) {
        return std::nullopt;
    }
    return found->second.id;
}

void raise_heavy_floor(const std::shared_ptr<branch>& owner, std::uint32_t id)
{
    auto& t = table();
    std::lock_guard guard(t.mutex);
    auto& entry = t.entries[owner.get()];
    if (entry.owner.lock() != owner) {
        entry = floor_entry{owner, id};
    } else {
        entry.id = std::max(entry.id, id);
    }
    if (t.entries.size() >= t.prune_at) {
        std::erase_if(t.entries, [](const auto& e) { return e.second.owner.expired(); });
        t.prune_at = std::max<std::size_t>(64, 2 * t.entries.size());
    }
}

} // namespace morvlog::impl
