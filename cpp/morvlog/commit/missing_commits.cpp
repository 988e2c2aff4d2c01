/*
 * Reduces commit files to the id ranges they account for and reports the gaps between them. Both
 * overloads build their spans with `span_of`, and `ids_outside` sorts these and sweeps upward from
 * id 1, so the input may come in any order.
 */
#include "morvlog/commit/missing_commits.hpp"

#include <algorithm>
#include <utility>

namespace morvlog {

namespace {

using id_span = std::pair<std::uint32_t, std::uint32_t>;

// The ids [first, last] that one file accounts for.
id_span span_of(const commit_file& f)
{
    const auto id = f.commit_id();
    const char kind = f.kind();
    std::uint32_t first = id;
    if (kind == 'u') {
        first = 1;
    } else if (compaction_level(kind) >= 0 && f.client_id() != 0 && f.client_id() <= id) {
        // A start of 0 or above the file's own id is not used: the file then accounts for its own
        // id alone.
        first = f.client_id();
    }
    return {first, id};
}

std::vector<std::uint32_t> ids_outside(std::vector<id_span> spans, std::size_t limit)
{
    std::sort(spans.begin(), spans.end());
    std::vector<std::uint32_t> missing;
    // 64 bits wide, so that stepping past a last id of 4294967295 does not wrap to 0.
    std::uint64_t next = 1;
    for (const auto& [first, last] : spans) {
        for (; next < first && missing.size() < limit; ++next) {
            missing.push_back(static_cast<std::uint32_t>(next));
        }
        // A span inside an earlier one must not move the sweep back: after {1, 9}, {3, 4} leaves
        // `next` at 10.
        next = std::max<std::uint64_t>(next, std::uint64_t(last) + 1);
    }
    return missing;
}

} // namespace

std::vector<std::uint32_t> missing_commit_ids(std::span<const commit_file> files, std::size_t limit)
{
    std::vector<id_span> spans;
    spans.reserve(files.size());
    for (const auto& f : files) {
        spans.push_back(span_of(f));
    }
    return ids_outside(std::move(spans), limit);
}

std::vector<std::uint32_t> missing_commit_ids(const commit_list& commits, std::size_t limit)
{
    std::vector<id_span> spans;
    spans.reserve(commits.size());
    for (const auto& c : commits) {
        if (c->file) {
            spans.push_back(span_of(*c->file));
        }
    }
    return ids_outside(std::move(spans), limit);
}

} // namespace morvlog
