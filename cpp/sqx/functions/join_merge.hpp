#pragma once

// The sort-merge of a join: two sides' key caches walked once each, in
// ascending key order, pairing the rows of equal keys.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "heimdall/column_view.hpp"
#include "icm/index_mapping.hpp"
#include "sqx/flow/query_result_cache.hpp"

namespace sqx::impl {

// The keys of one side: one record per row in row order, and the rows in
// ascending key order (equal keys in row order).
using order_cache = query_result_cache<order_t<long>>;

// Position k of both mappings forms joined row k; a row number equal to its
// side's row count marks a row missing on that side (outer joins).
using row_pairing = std::pair<icm::index_mapping_t<long>, icm::index_mapping_t<long>>;

// The rows of both caches paired by equal keys. Kinds: 0 inner, 1 full, 2
// left, 3 right, 4 cross (every left row with every right row, keys not
// read); any other code pairs as 0. Output in ascending key order, equal keys
// left-major; an outer kind keeps the unmatched rows of its side at their
// place in key order, also when the other side has no rows. Numbers of every
// width compare exactly by value; a NaN key (or a JSON key unequal to
// itself) pairs with nothing and counts as unmatched. A text key against a
// number (judged on each side's first key) fails with sqx::parser_error
// "Text tensor can't be joined with non-text tensor."; a later key of
// another kind than its side's first with std::bad_variant_access. A record
// flagged missing pairs with nothing, and an outer kind keeps it after every
// key; an empty text is a key like any other.
row_pairing merge_join(const order_cache& left, const order_cache& right, std::uint8_t kind);

// What the background join owns: both caches, the key columns (kept alive
// until the join ends), the kind and the time the key evaluation started.
struct join_task {
    order_cache left;
    order_cache right;
    std::shared_ptr<heimdall::column_view> left_column;
    std::shared_ptr<heimdall::column_view> right_column;
    std::uint8_t kind = 0;
    std::chrono::steady_clock::time_point start;
};

// The merge of the task's caches, then the debug line "join duration: {}"
// (seconds since the start) under the query logger. Runs on the worker that
// takes the task.
row_pairing compute_join(join_task& task);

} // namespace sqx::impl
