#include "morvlog/commit/commit_id_marks.hpp"

#include <algorithm>
#include <utility>

#include "morvlog/commit/abandoned_commits.hpp"

namespace morvlog {

namespace {

template <typename Commits>
commit_id_marks walk_marks(const Commits& commits)
{
    commit_id_marks marks;
    // The ids [first, last] each file stands for, and the ids of the files.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    spans.reserve(commits.size());
    for (const auto& c : commits) {
        if (!c->file) {
            continue;
        }
        const auto id = c->file->commit_id();
        const char kind = c->file->kind();
        std::uint32_t first = id;
        if (kind == 'u') {
            first = 1;
        } else if (compaction_level(kind) >= 0) {
            const auto from = c->file->client_id();
            if (from != 0 && from <= id) {
                first = from;
            }
        }
        if (impl::settles_below(kind)) {
            marks.highest_settling = std::max(marks.highest_settling, id);
        }
        marks.highest = std::max(marks.highest, id);
        spans.emplace_back(first, id);
    }
    if (!std::is_sorted(spans.begin(), spans.end())) {
        std::sort(spans.begin(), spans.end());
    }
    std::uint64_t next = 1;
    for (const auto& [first, last] : spans) {
        if (next < first) {
            break;
        }
        next = std::max<std::uint64_t>(next, std::uint64_t(last) + 1);
    }
    marks.lowest_unlisted = next;
    // Own ids from the highest down, while they follow one another.
    std::vector<std::uint32_t> ids;
    ids.reserve(spans.size());
    for (const auto& c : commits) {
        if (c->file) {
            ids.push_back(c->file->commit_id());
        }
    }
    if (!std::is_sorted(ids.begin(), ids.end())) {
        std::sort(ids.begin(), ids.end());
    }
    std::uint64_t dense = std::uint64_t(marks.highest) + 1;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        if (*it + std::uint64_t(1) == dense) {
            dense = *it;
        } else if (*it < dense) {
            break;
        }
    }
    marks.dense_from = ids.empty() ? 1 : dense;
    return marks;
}

} // namespace

commit_id_marks walk_commit_id_marks(std::span<const std::shared_ptr<commit>> commits)
{
    return walk_marks(commits);
}

commit_id_marks walk_commit_id_marks(const commit_list& commits)
{
    return walk_marks(commits);
}

bool extend_commit_id_marks(commit_id_marks& marks, const commit_file& appended)
{
    const auto id = appended.commit_id();
    const char kind = appended.kind();
    if (id < marks.highest || kind == 'u' || compaction_level(kind) >= 0) {
        return false;
    }
    // A plain file at or past the highest id sorts after every span the
    // marks were walked over, so the walk goes on from where it stopped:
    // a hole found before stays the lowest one.
    if (marks.lowest_unlisted > marks.highest && marks.lowest_unlisted >= id) {
        marks.lowest_unlisted = std::max<std::uint64_t>(marks.lowest_unlisted, std::uint64_t(id) + 1);
    }
    if (marks.highest == 0 || std::uint64_t(id) > std::uint64_t(marks.highest) + 1) {
        marks.dense_from = id;
    }
    marks.highest = id;
    return true;
}

} // namespace morvlog
