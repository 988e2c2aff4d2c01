#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>

#include "morvlog/commit/commit.hpp"

namespace morvenic::impl {

// The block ids that the add-block operations of the commits name, in
// ascending order. Every other operation, deletions, updates and heavy
// remaps included, neither adds nor removes an id; operations that are not
// data-container operations are passed over.
std::set<std::uint32_t> collect_tail_block_ids(std::span<const std::shared_ptr<const morvlog::commit>> commits);

} // namespace morvenic::impl
