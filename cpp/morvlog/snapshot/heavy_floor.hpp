#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvlog/branches/branch.hpp"

namespace morvlog::impl {

// A heavy compaction takes the branch's "vacuum" lock, refreshes, names its
// file after the newest commit it then holds, and drops the lock once the
// file is written. A refresh that finds no lock therefore knows that every
// heavy compaction it has not taken in either ended before it (and the
// listing after the check finds its file) or starts later, at an id no lower
// than the last one the handle held before the check. That id is the heavy
// floor of the handle's branch record: while the lock stands, and once more
// after it is gone, a refresh lists from there.

// "_morvenic_log/<branch>/vacuum.lock".
[[nodiscard]] std::string vacuum_lock_path(std::string_view branch_id);

// The floor recorded for `owner`; none before a refresh found the lock gone.
[[nodiscard]] std::optional<std::uint32_t> heavy_floor_of(const std::shared_ptr<branch>& owner);

// Records `id` as the floor of `owner` unless a higher one is recorded.
void raise_heavy_floor(const std::shared_ptr<branch>& owner, std::uint32_t id);

} // namespace morvlog::impl
