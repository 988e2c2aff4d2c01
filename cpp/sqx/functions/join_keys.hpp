#pragma once

// The key side of a join: each side's key column evaluated over all its
// rows by the ordering pass into a key cache, and the background merge of
// the two caches.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "query_core/functor.hpp"
#include "sqx/functions/join_merge.hpp"

namespace sqx::impl {

// The priority of the background merge: the highest, so that a join whose
// keys are ready is not queued behind the batch work of other queries.
inline constexpr std::int32_t join_task_priority = 2147483647;

// The key functor of a join column: the column's values for the rows of a
// range, read from the first column of the batch (the one-column view the
// side's keys are computed over).
query_core::generic_functor<nd::array> generate_order(heimdall::column_view& column);

// The side's key cache: every row's key (float, text or JSON by the column's
// dtype, numbers keeping their width) with its row and whether the row is
// missing, and the rows in ascending key order, equal keys in row order.
// Only the key column is read.
// A column without rows gives the empty cache at once. Once `run_cancelled`
// (the run's cancel flag, null outside a run) is set, the column is not read
// and the cache fails as a cancelled promise does; the chunk tasks of a read
// already under way compute nothing.
async::promise<order_cache> compute_join_keys(std::shared_ptr<heimdall::column_view> column,
                                              std::shared_ptr<const std::atomic<bool>> run_cancelled = {});

// Once both caches are ready, their merge as one task on the background
// queue at `join_task_priority`; the first failed side fails the result, and
// a result cancelled before the task ran drops it unrun. Once `run_cancelled`
// is set, the task is not queued, and a task queued before merges nothing:
// the result fails as a cancelled promise does.
async::promise<row_pairing> schedule_join(async::promise<order_cache> left, async::promise<order_cache> right,
                                          std::shared_ptr<heimdall::column_view> left_column,
                                          std::shared_ptr<heimdall::column_view> right_column, std::uint8_t kind,
                                          std::chrono::steady_clock::time_point start,
                                          std::shared_ptr<const std::atomic<bool>> run_cancelled = {});

} // namespace sqx::impl
