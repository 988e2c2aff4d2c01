#include "sqx/group_fold_state.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/row_rules.hpp"
#include "icm/index_mapping.hpp"

namespace sqx::impl {
namespace {

using results_ptr = group_fold_state::results_ptr;

// The grouped rows as one list of source rows: the selection's own list, or
// its entries written out once for the other kinds.
struct row_list {
    icm::index_mapping_t<long> mapping;
    std::shared_ptr<const icm::vector<long>> written;

    std::span<const long> rows() const
    {
        const auto& values = written ? *written : mapping.list_values();
        return {values.data(), values.size()};
    }
};

row_list list_of(const icm::index_mapping_t<long>& mapping)
{
    if (mapping.kind() == icm::index_mapping_t<long>::list_kind) {
        return {mapping, nullptr};
    }
    return {mapping, std::make_shared<const icm::vector<long>>(mapping.materialize())};
}

// The one-pass folds read a block spanning the grouped rows; a selection
// that uses fewer than a quarter of the block's rows is left to the general
// path, which reads only the rows it needs.
constexpr std::int64_t density_divisor = 4;

} // namespace

group_fold_state::group_fold_state(std::shared_ptr<heimdall_common::impl::group_column> groups)
    : groups_(std::move(groups))
{
}

std::optional<results_ptr> group_fold_state::settled() const
{
    std::lock_guard guard(lock_);
    return settled_;
}

results_ptr group_fold_state::settle(results_ptr r)
{
    std::lock_guard guard(lock_);
    if (!settled_) {
        settled_ = std::move(r);
    }
    return *settled_;
}

async::promise<results_ptr> group_fold_state::results(storage::fetch_options options)
{
    if (auto known = settled()) {
        return async::make_fulfilled_promise(std::move(*known));
    }
    const auto* selection = dynamic_cast<const heimdall_common::impl::filtered_column*>(groups_->source().get());
    if (selection == nullptr) {
        return async::make_fulfilled_promise(settle(nullptr));
    }
    const std::vector<std::int64_t>& lengths = groups_->lengths();
    std::int64_t used = 0;
    for (const auto n : lengths) {
        used += n;
    }
    row_list list = list_of(selection->rows());
    const auto rows = list.rows();
    const std::shared_ptr<heimdall::column_view> values = selection->source();
    if (used <= 0 || static_cast<std::size_t>(used) > rows.size()) {
        return async::make_fulfilled_promise(settle(nullptr));
    }
    const auto [low, high] = std::minmax_element(rows.begin(), rows.begin() + used);
    const std::int64_t first = *low;
    const std::int64_t end = *high + 1;
    // A row at the source's size is the missing-row marker: it reads as a
    // null, which the general path gives.
    if (first < 0 || end > values->size() || density_divisor * used < end - first) {
        return async::make_fulfilled_promise(settle(nullptr));
    }
    auto block = heimdall_common::range_of(*values, first, end, options);
    auto self = shared_from_this();
    return std::move(block).then(
        [self = std::move(self), list = std::move(list), first, used](nd::array fetched) {
            const auto rows = list.rows().first(static_cast<std::size_t>(used));
            auto folds = fold_groups(fetched, first, rows, self->groups_->lengths());
            return self->settle(folds ? std::make_shared<const group_fold_results>(std::move(*folds)) : nullptr);
        },
        async::targets::main_queue());
}

std::shared_ptr<group_fold_state> fold_state_of(const std::shared_ptr<heimdall_common::impl::group_column>& groups)
{
    struct entry {
        std::weak_ptr<heimdall_common::impl::group_column> groups;
        std::weak_ptr<group_fold_state> state;
    };
    // Weak on both sides: an entry lives no longer than the fold columns
    // that hold its state, and is dropped by the next lookup after that.
    static std::mutex lock;
    static std::vector<entry> entries;
    std::lock_guard guard(lock);
    std::erase_if(entries, [](const entry& e) { return e.state.expired() || e.groups.expired(); });
    for (const auto& e : entries) {
        if (!e.groups.owner_before(groups) && !groups.owner_before(e.groups)) {
            if (auto state = e.state.lock()) {
                return state;
            }
        }
    }
    auto state = std::make_shared<group_fold_state>(groups);
    entries.push_back({groups, state});
    return state;
}

} // namespace sqx::impl
