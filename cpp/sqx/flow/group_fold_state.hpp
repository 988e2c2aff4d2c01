#pragma once

// The folds of the grouped SELECT items of one grouping, shared by the fold
// columns of every item over its group columns. The group of every grouped
// row is worked out once for all of them (or taken from the grouping step,
// which knows it already), and each source column is read once, part by
// stored part, and folded in one pass; later reads answer from the stored
// folds.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall_common/group_column.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "sqx/flow/group_folds.hpp"
#include "storage/dispatch/records.hpp"

namespace sqx::impl {

// What the grouping step learnt of the rows it grouped, for the folds.
struct grouping_facts {
    // group_of[r - first] is the group of source row r, -1 for a row in no
    // group. Only made when every group lists its rows ascending and no row
    // is in two groups: one walk in row order then visits each group's rows
    // in the group's own order.
    std::int64_t first = 0;
    std::vector<std::int32_t> group_of;
    // The key column and its values over the grouped rows, in parts
    // (part k starting at source row key_starts[k]), as the grouping read
    // them: the folds over that column use them instead of reading it again.
    std::shared_ptr<heimdall::column_view> key_column;
    std::vector<nd::array> key_parts;
    std::vector<std::int64_t> key_starts;
    // The key of every group when the grouping already holds them, one row
    // per group, every row of group g holding row g (null otherwise): the
    // key column's runs are read from it.
    nd::array group_keys;
};

// The grouped rows as one list of source rows.
struct row_list;

// Immutable but for its settled results, which only the accessors touch,
// under the lock. Reached from any reading thread.
class group_fold_state : public std::enable_shared_from_this<group_fold_state> {
public:
    using results_ptr = std::shared_ptr<const group_fold_results>;

    // `lengths`: the groups' sizes; `facts` may be null, and the group of
    // every row is then worked out by the first read.
    group_fold_state(std::vector<std::int64_t> lengths, std::shared_ptr<const grouping_facts> facts);

    // Whether `groups` are this grouping's groups (the same sizes).
    [[nodiscard]] bool has_lengths(const std::vector<std::int64_t>& lengths) const noexcept
    {
        return lengths == lengths_;
    }

    // The folds of every group of `groups` (a group column of this grouping)
    // over its source column; null when the one-pass folds do not apply and
    // the general path must answer. A failed read of the values fails the
    // promise with its error and is tried again by the next read. Readers
    // that arrive while the first read runs read and fold too: the first
    // result settled is kept.
    async::promise<results_ptr> results(const heimdall_common::impl::group_column& groups,
                                        storage::fetch_options options);

private:
    using facts_ptr = std::shared_ptr<const grouping_facts>;

    // The settled folds of a source column; nullopt while none are.
    std::optional<results_ptr> settled(const heimdall::column_view* source) const;
    results_ptr settle(const std::shared_ptr<heimdall::column_view>& source, results_ptr r);
    // The folds when no group of every row applies (a group's rows do not
    // ascend): one block spanning the rows, each group walked on its own.
    // None when a row is at or past `marker` (the selection's missing-row
    // marker) or past the source's end.
    async::promise<results_ptr> results_by_groups(const std::shared_ptr<heimdall::column_view>& source, row_list list,
                                                  std::int64_t marker, storage::fetch_options options);
    // The group of every row, worked out from the selection's rows on first
    // use; null when a group's rows do not ascend or a row is in two groups.
    facts_ptr facts_for(const row_list& list);

    const std::vector<std::int64_t> lengths_;
    mutable std::mutex lock_;
    std::optional<facts_ptr> facts_;
    // Source columns are held so that their addresses stay theirs.
    std::vector<std::pair<std::shared_ptr<heimdall::column_view>, results_ptr>> settled_;
};

// Records the state of a grouping whose every column selects with the rows
// list returned: the fold columns over its group columns find it through
// fold_state_of. The list holds the state, and the state holds what the
// grouping read (its key column among it), so they live exactly as long as
// a column of the grouping's result.
std::shared_ptr<const icm::vector<long>> remember_grouping(icm::vector<long> rows,
                                                           const std::vector<std::int64_t>& sizes,
                                                           std::shared_ptr<const grouping_facts> facts);

// The state shared by the fold columns over `groups`: the state of the
// grouping whose rows it selects when that grouping was recorded and has
// its sizes, else a state of its own.
std::shared_ptr<group_fold_state> fold_state_of(const std::shared_ptr<heimdall_common::impl::group_column>& groups);

} // namespace sqx::impl
