/*
 * Finds the gaps in a branch's commit ids by sorting the id ranges its files cover and walking
 * them upwards from 1.
 */
#include "morvlog/missing_commits.hpp"

#include <algorithm>
#include <utility>

namespace morvlog {

std::vector<std::uint32_t> missing_commit_ids(std::span<const commit_file> files, std::size_t limit)
{
    // Spans of ids [first, last] that the files account for.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    spans.reserve(files.size());
    for (const auto& f : files) {
        const auto id = f.commit_id();
        const char kind = f.kind();
        std::uint32_t first = id;
        if (kind == 'u') {
            first = 1;
        } else if (compaction_level(kind) >= 0 && f.client_id() != 0 && f.client_id() <= id) {
            // A compacted file with id 6 and client id 4 covers 4 to 6.
            first = f.client_id();
        }
        spans.emplace_back(first, id);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::uint32_t> missing;
    // 64 bits wide, so that stepping past the largest 32-bit id does not wrap to 0.
    std::uint64_t next = 1;
    for (const auto& [first, last] : spans) {
        for (; next < first && missing.size() < limit; ++next) {
            missing.push_back(static_cast<std::uint32_t>(next));
        }
        // The maximum keeps a range nested in an earlier one from moving next backwards.
        next = std::max<std::uint64_t>(next, std::uint64_t(last) + 1);
    }
    return missing;
}

} // namespace morvlog
