#include "sqx/flow/group_fold_state.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "base/fork_safe_mutex.hpp"
#include "heimdall_common/chunk_reads.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/row_rules.hpp"
#include "icm/index_mapping.hpp"
#include "sqx/compile/evaluation_target.hpp"

namespace sqx::impl {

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

namespace {

row_list list_of(const icm::index_mapping_t<long>& mapping)
{
    if (mapping.kind() == icm::index_mapping_t<long>::list_kind) {
        return {mapping, nullptr};
    }
    return {mapping, std::make_shared<const icm::vector<long>>(mapping.materialize())};
}

using results_ptr = group_fold_state::results_ptr;

// The one-pass folds read the values spanning the grouped rows; a selection
// that uses fewer than a quarter of them is left to the general path, which
// reads only the rows it needs.
constexpr std::int64_t density_divisor = 4;

std::int64_t total_of(const std::vector<std::int64_t>& lengths)
{
    std::int64_t used = 0;
    for (const auto n : lengths) {
        used += n;
    }
    return used;
}

// The first row of every non-empty group (0 for an empty one).
std::vector<long> first_rows_of(std::span<const long> rows, const std::vector<std::int64_t>& lengths)
{
    std::vector<long> firsts(lengths.size(), 0);
    std::size_t at = 0;
    for (std::size_t g = 0; g < lengths.size(); ++g) {
        if (lengths[g] > 0) {
            firsts[g] = rows[at];
        }
        at += static_cast<std::size_t>(lengths[g]);
    }
    return firsts;
}

results_ptr fold_parts(const std::vector<nd::array>& parts, const std::vector<std::int64_t>& starts,
                       const grouping_facts& facts, const std::vector<std::int64_t>& lengths,
                       std::span<const long> rows)
{
    const auto firsts = first_rows_of(rows, lengths);
    auto folds = fold_mapped_groups(parts, starts, facts.first, facts.group_of, lengths, firsts);
    return folds ? std::make_shared<const group_fold_results>(std::move(*folds)) : nullptr;
}

} // namespace

group_fold_state::group_fold_state(std::vector<std::int64_t> lengths, std::shared_ptr<const grouping_facts> facts)
    : lengths_(std::move(lengths))
{
    if (facts && !facts->group_of.empty()) {
        facts_ = std::move(facts);
    }
}

std::optional<results_ptr> group_fold_state::settled(const heimdall::column_view* source) const
{
    std::lock_guard guard(lock_);
    for (const auto& [column, folds] : settled_) {
        if (column.get() == source) {
            return folds;
        }
    }
    return std::nullopt;
}

results_ptr group_fold_state::settle(const std::shared_ptr<heimdall::column_view>& source, results_ptr r)
{
    std::lock_guard guard(lock_);
    for (const auto& [column, folds] : settled_) {
        if (column == source) {
            return folds;
        }
    }
    settled_.emplace_back(source, r);
    return r;
}

group_fold_state::facts_ptr group_fold_state::facts_for(const row_list& list)
{
    {
        std::lock_guard guard(lock_);
        if (facts_) {
            return *facts_;
        }
    }
    // Worked out outside the lock; the first one settled is kept.
    const auto all = list.rows();
    const std::int64_t used = total_of(lengths_);
    facts_ptr made;
    if (used > 0 && static_cast<std::size_t>(used) <= all.size()) {
        const auto grouped = all.first(static_cast<std::size_t>(used));
        const auto [low, high] = std::minmax_element(grouped.begin(), grouped.end());
        const std::int64_t span = *high + 1 - *low;
        if (*low >= 0 && density_divisor * used >= span) {
            auto facts = std::make_shared<grouping_facts>();
            facts->first = *low;
            facts->group_of = group_of_rows(*low, span, grouped, lengths_);
            if (!facts->group_of.empty()) {
                made = std::move(facts);
            }
        }
    }
    std::lock_guard guard(lock_);
    if (!facts_) {
        facts_ = std::move(made);
    }
    return *facts_;
}

async::promise<results_ptr> group_fold_state::results(const heimdall_common::impl::group_column& groups,
                                                      storage::fetch_options options)
{
    const auto* selection = dynamic_cast<const heimdall_common::impl::filtered_column*>(groups.source().get());
    if (selection == nullptr) {
        return async::make_fulfilled_promise(results_ptr());
    }
    const std::shared_ptr<heimdall::column_view> source = selection->source();
    if (auto known = settled(source.get())) {
        return async::make_fulfilled_promise(std::move(*known));
    }
    row_list list = list_of(selection->rows());
    auto facts = facts_for(list);
    if (!facts) {
        return results_by_groups(source, std::move(list), selection->marker(), options);
    }
    const std::int64_t end = facts->first + static_cast<std::int64_t>(facts->group_of.size());
    // A row at the selection's marker is a missing row: it reads as a null,
    // which the general path gives (also when the source has grown past the
    // marker since, or lost rows).
    if (end > std::min(selection->marker(), source->size())) {
        return async::make_fulfilled_promise(settle(source, nullptr));
    }
    if (facts->key_column == source && !facts->key_parts.empty()) {
        // The grouping read this column already, and every row of a group
        // holds the group's key.
        const auto firsts = first_rows_of(list.rows(), lengths_);
        auto folds = fold_constant_groups(facts->key_parts, facts->key_starts, lengths_, firsts);
        return async::make_fulfilled_promise(
            settle(source, folds ? std::make_shared<const group_fold_results>(std::move(*folds))
                                 : fold_parts(facts->key_parts, facts->key_starts, *facts, lengths_, list.rows())));
    }
    auto parts = heimdall_common::chunk_intervals(*source, facts->first, end);
    std::vector<std::int64_t> starts;
    starts.reserve(parts.size());
    for (const auto& part : parts) {
        starts.push_back(part.start);
    }
    auto self = shared_from_this();
    return heimdall_common::read_intervals(*source, parts, options)
        .then(
            [self = std::move(self), source, facts = std::move(facts), list = std::move(list), parts,
             starts = std::move(starts)](std::vector<nd::array> values) {
                // Every part must hold its interval's rows, one per row.
                for (std::size_t k = 0; k < values.size(); ++k) {
                    if (values[k].is_null() || values[k].ndim() != 1 ||
                        values[k].shape()[0] != parts[k].end - parts[k].start) {
                        return self->settle(source, nullptr);
                    }
                }
                return self->settle(source, fold_parts(values, starts, *facts, self->lengths_, list.rows()));
            },
            impl::evaluation_target());
}

async::promise<results_ptr> group_fold_state::results_by_groups(const std::shared_ptr<heimdall::column_view>& source,
                                                                row_list list, std::int64_t marker,
                                                                storage::fetch_options options)
{
    const std::int64_t used = total_of(lengths_);
    const auto rows = list.rows();
    if (used <= 0 || static_cast<std::size_t>(used) > rows.size()) {
        return async::make_fulfilled_promise(settle(source, nullptr));
    }
    const auto [low, high] = std::minmax_element(rows.begin(), rows.begin() + used);
    const std::int64_t first = *low;
    const std::int64_t end = *high + 1;
    if (first < 0 || end > std::min(marker, source->size()) || density_divisor * used < end - first) {
        return async::make_fulfilled_promise(settle(source, nullptr));
    }
    auto self = shared_from_this();
    return heimdall_common::range_of(*source, first, end, options)
        .then(
            [self = std::move(self), source, list = std::move(list), first, used](nd::array fetched) {
                const auto grouped = list.rows().first(static_cast<std::size_t>(used));
                auto folds = fold_groups(fetched, first, grouped, self->lengths_);
                return self->settle(source,
                                    folds ? std::make_shared<const group_fold_results>(std::move(*folds)) : nullptr);
            },
            impl::evaluation_target());
}

namespace {

// The recorded groupings, by their rows list, and the states made for group
// columns of groupings that were not recorded, by their group column. Weak
// on both sides: what a state holds goes with the last column that selects
// with its rows, and the entry itself is dropped by the next lookup.
struct grouping_entry {
    std::weak_ptr<const icm::vector<long>> rows;
    std::weak_ptr<group_fold_state> state;
};
// A recorded grouping's rows list, with the state that goes with it.
struct grouping_rows {
    icm::vector<long> rows;
    std::shared_ptr<group_fold_state> state;
};
struct column_entry {
    std::weak_ptr<heimdall_common::impl::group_column> groups;
    std::weak_ptr<group_fold_state> state;
};
// Queries that group take it, so a fork may catch another thread holding it.
struct registry {
    base::fork_safe_mutex lock;
    std::vector<grouping_entry> groupings;
    std::vector<column_entry> columns;

    void drop_expired()
    {
        std::erase_if(groupings, [](const grouping_entry& e) { return e.rows.expired() || e.state.expired(); });
        std::erase_if(columns, [](const column_entry& e) { return e.state.expired() || e.groups.expired(); });
    }
};

registry& the_registry()
{
    static registry r;
    return r;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const registry_made_at_load = &the_registry();

} // namespace

std::shared_ptr<const icm::vector<long>> remember_grouping(icm::vector<long> rows,
                                                           const std::vector<std::int64_t>& sizes,
                                                           std::shared_ptr<const grouping_facts> facts)
{
    auto held = std::make_shared<grouping_rows>(
        grouping_rows{std::move(rows), std::make_shared<group_fold_state>(sizes, std::move(facts))});
    std::shared_ptr<const icm::vector<long>> list(held, &held->rows);
    auto& r = the_registry();
    std::lock_guard guard(r.lock);
    r.drop_expired();
    r.groupings.push_back({list, held->state});
    return list;
}

std::shared_ptr<group_fold_state> fold_state_of(const std::shared_ptr<heimdall_common::impl::group_column>& groups)
{
    const auto* selection = dynamic_cast<const heimdall_common::impl::filtered_column*>(groups->source().get());
    const icm::vector<long>* rows =
        selection != nullptr && selection->rows().kind() == icm::index_mapping_t<long>::list_kind
            ? &selection->rows().list_values()
            : nullptr;
    auto& r = the_registry();
    std::lock_guard guard(r.lock);
    r.drop_expired();
    if (rows != nullptr) {
        for (const auto& e : r.groupings) {
            const auto held = e.rows.lock();
            auto state = e.state.lock();
            if (held.get() == rows && state && state->has_lengths(groups->lengths())) {
                return state;
            }
        }
    }
    for (const auto& e : r.columns) {
        if (!e.groups.owner_before(groups) && !groups.owner_before(e.groups)) {
            if (auto state = e.state.lock()) {
                return state;
            }
        }
    }
    auto state = std::make_shared<group_fold_state>(groups->lengths(), nullptr);
    r.columns.push_back({groups, state});
    return state;
}

} // namespace sqx::impl
