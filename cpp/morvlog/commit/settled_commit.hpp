#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "async/promise.hpp"
#include "morvlog/commit/commit_file.hpp"

namespace morvlog::impl {

// A commit file has settled once it is this much older than every file
// listed after it: later writers may still make lower ids visible until then.
inline constexpr std::int64_t settling_window_ns = 600'000'000'000;

// The id of the newest settled commit of a listing in name order, 0 when
// none has. The reference is the newest write time among the files after a
// file, so clocks that go backwards never settle a file early. A file
// without its last-modified time: `std::bad_optional_access`.
std::uint32_t find_settled_commit_id(std::span<const commit_file> listed);

// The same as a step on the listing's promise; a failed listing fails it.
async::promise<std::uint32_t> settled_commit_id(async::promise<std::vector<commit_file>> listing);

} // namespace morvlog::impl
