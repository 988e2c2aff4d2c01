/*
 * Finds the newest settled commit by walking the listing from its end, carrying the latest write
 * time met so far as the reference.
 */
#include "morvlog/commit/settled_commit.hpp"

namespace morvlog::impl {

std::uint32_t find_settled_commit_id(std::span<const commit_file> listed)
{
    if (listed.empty()) {
        return 0;
    }
    std::int64_t newest = listed.back().last_modified.value();
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
        const std::int64_t t = it->last_modified.value();
        if (t > newest) {
            // With times of 0 s, 700 s and 650 s for ids 1 to 3, id 2 raises the reference to 700
            // s, and id 1, 700 s older, is returned.
            newest = t;
            continue;
        }
        // An unsigned difference: `newest - window` could overflow, and
        // t <= newest makes the difference exact.
        if (static_cast<std::uint64_t>(newest) - static_cast<std::uint64_t>(t) >=
            static_cast<std::uint64_t>(settling_window_ns)) {
            return it->commit_id();
        }
    }
    return 0;
}

async::promise<std::uint32_t> settled_commit_id(async::promise<std::vector<commit_file>> listing)
{
    return std::move(listing).then([](std::vector<commit_file> files) { return find_settled_commit_id(files); },
                                   async::targets::here());
}

} // namespace morvlog::impl
