/*
 * Sorts a source listing into the groups a copy writes, after checking that the destination is
 * empty or holds part of the same copy. Both listings first lose their transient entries, then
 * every destination entry is checked against the source, and only then are the source entries
 * moved into the plan. A refusal therefore throws before any plan exists.
 */
#include "morvenic_api/transfer/copy_plan.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "morvlog/commit/commit_file.hpp"
#include "morvlog/locks/lock_objects.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/local_files.hpp"

namespace morvenic_api {

namespace {

bool is_log_path(std::string_view path) noexcept
{
    // The length test guards the index after it, and the slash keeps out a sibling whose name
    // merely begins with the log directory's.
    return path.starts_with(morvlog::log_directory) && path.size() > morvlog::log_directory.size() &&
           path[morvlog::log_directory.size()] == '/';
}

bool is_first_commit(std::string_view path)
{
    const auto& first = morvlog::meta_first_commit_path();
    // The file may also be stored with an ".lz4" ending; the exact length, four characters more,
    // rejects anything between the two.
    return path == first || (path.size() == first.size() + 4 && path.starts_with(first) && path.ends_with(".lz4"));
}

bool is_counter(std::string_view path) noexcept
{
    return is_log_path(path) && path.ends_with("/next_base");
}

// Writes in progress and the locks of the commit log: neither is data, and
// a write in progress or a writer's lock may be gone by the time it would
// be read.
void drop_transient(storage::meta_list& listed)
{
    listed.erase(std::remove_if(listed.begin(), listed.end(),
                                [](const storage::resource_meta& e) {
                                    return storage::impl::is_temporary_name(e.path) ||
                                           morvlog::is_log_lock_object(e.path);
                                }),
                 listed.end());
}

} // namespace

copy_plan plan_copy(storage::meta_list source, storage::meta_list destination, const std::string& location)
{
    drop_transient(source);
    drop_transient(destination);
    // The keys are views into the paths of `source`, so its entries must stay unmoved while this
    // map is in use; it is emptied before the loop that moves them.
    std::unordered_map<std::string_view, std::uint64_t> source_sizes;
    source_sizes.reserve(source.size());
    for (const auto& entry : source) {
        source_sizes.emplace(entry.path, entry.size);
    }
    std::unordered_map<std::string_view, std::uint64_t> present;
    present.reserve(destination.size());
    for (const auto& entry : destination) {
        const auto found = source_sizes.find(entry.path);
        // A data file of 10 bytes here and 12 in the source is foreign, while a commit log file of
        // differing size is accepted and written again.
        const bool foreign = found == source_sizes.end() || is_first_commit(entry.path) ||
                             (!is_log_path(entry.path) && found->second != entry.size);
        if (foreign) {
            throw storage::storage_other_error(fmt::format("cannot copy {}, location is not empty", location));
        }
        present.emplace(entry.path, entry.size);
    }
    source_sizes.clear();
    copy_plan plan;
    for (auto& entry : source) {
        if (is_first_commit(entry.path)) {
            plan.first_commit.push_back(std::move(entry));
        } else if (is_counter(entry.path)) {
            // A counter is also a log path, so this test has to come before the general one, or
            // counters would be written with the log group.
            plan.counters.push_back(std::move(entry));
        } else if (is_log_path(entry.path)) {
            plan.log.push_back(std::move(entry));
        } else if (!present.contains(entry.path)) {
            plan.data.push_back(std::move(entry));
        }
    }
    return plan;
}

} // namespace morvenic_api
