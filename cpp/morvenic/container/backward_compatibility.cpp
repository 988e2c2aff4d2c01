#include "morvenic/container/backward_compatibility.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "async/parallel_for.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"

namespace morvenic::impl {

namespace {

// Accumulates decimal characters in unsigned arithmetic, so that long or
// odd texts wrap instead of overflowing.
std::int32_t parse_release_part(std::string_view digits)
{
    std::uint32_t value = 0;
    for (const char c : digits) {
        value = value * 10U + static_cast<std::uint32_t>(c - '0');
    }
    return static_cast<std::int32_t>(value);
}

template <typename Kind>
bool is_kind(const morvlog::operation_ptr& op)
{
    return dynamic_cast<const Kind*>(op.get()) != nullptr;
}

bool is_empty_block(const morvlog::operation_ptr& op)
{
    const auto* block = dynamic_cast<const add_block_op*>(op.get());
    return block != nullptr && block->datafiles.empty();
}

using operation_iterator = std::vector<morvlog::operation_ptr>::iterator;

// Moves the operations of `Kind` behind the others, both keeping their
// order; returns where the moved ones start.
template <typename Kind>
operation_iterator move_kind_behind(operation_iterator first, operation_iterator last)
{
    return std::stable_partition(first, last, [](const morvlog::operation_ptr& op) { return !is_kind<Kind>(op); });
}

// Examines one commit under its lock; an examined commit is left alone.
// With `repairs` false a commit that needs a repair is left unexamined, and
// the call says so.
bool examine_commit(const morvlog::commit& shared_commit, release_version first_compatible, bool repairs)
{
    // The repair is the one in-memory change made to loaded commits: the
    // snapshot hands them out const, and the commit's own lock serialises
    // the repairs of the snapshots that share it.
    auto& c = const_cast<morvlog::commit&>(shared_commit);
    std::lock_guard guard(c.lock);
    if (c.compatibility_examined) {
        return true;
    }
    const std::string_view release = c.release.empty() ? morvlog::default_release : std::string_view(c.release);
    if (parse_release(release) < first_compatible) {
        if (!repairs) {
            return false;
        }
        fix_commit_operations(c.operations);
    }
    c.compatibility_examined = true;
    return true;
}

} // namespace

release_version parse_release(std::string_view text)
{
    release_version version;
    const auto first_dot = text.find('.');
    version.major = parse_release_part(text.substr(0, first_dot));
    if (first_dot == std::string_view::npos) {
        return version;
    }
    const auto rest = text.substr(first_dot + 1);
    const auto second_dot = rest.find('.');
    version.minor = parse_release_part(rest.substr(0, second_dot));
    if (second_dot != std::string_view::npos) {
        version.patch = parse_release_part(rest.substr(second_dot + 1));
    }
    return version;
}

void fix_commit_operations(std::vector<morvlog::operation_ptr>& operations)
{
    std::erase_if(operations, is_empty_block);
    auto end = move_kind_behind<add_indexed_block_op>(operations.begin(), operations.end());
    end = move_kind_behind<delete_rows_op>(operations.begin(), end);
    end = move_kind_behind<update_data_op>(operations.begin(), end);
    move_kind_behind<add_block_op>(operations.begin(), end);
}

async::promise<std::shared_ptr<morvlog::snapshot>>
fix_backward_compatibility_issues(std::shared_ptr<morvlog::snapshot> snapshot)
{
    if (!snapshot) {
        return async::make_fulfilled_promise(std::move(snapshot));
    }
    const release_version first_compatible = parse_release(first_compatible_release);
    // Commits already examined and commits of compatible releases (every
    // commit this release writes) only need their flag looked at or set:
    // that is done here, and only the commits that need a repair go to the
    // background queue.
    std::vector<std::shared_ptr<const morvlog::commit>> repairs;
    for (const auto& c : snapshot->commits) {
        if (c && !examine_commit(*c, first_compatible, false)) {
            repairs.push_back(c);
        }
    }
    if (repairs.empty()) {
        return async::make_fulfilled_promise(std::move(snapshot));
    }
    const auto count = static_cast<std::int64_t>(repairs.size());
    return async::parallel_for(0, count,
                               [repairs = std::move(repairs), first_compatible](std::int64_t i) {
                                   examine_commit(*repairs[static_cast<std::size_t>(i)], first_compatible, true);
                               })
        .then([snapshot = std::move(snapshot)]() mutable { return std::move(snapshot); },
              async::continuation_target::any_thread());
}

} // namespace morvenic::impl
