#pragma once

// FROM items joined on an equality of one key column on each side.

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "icm/index_mapping.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/executor/from_source.hpp"
#include "sqx/functions/join_keys.hpp"

namespace sqx {

class from_host;

// Resolves both sides concurrently, finds and checks their key columns,
// pairs the rows by equal keys and yields one table holding every source of
// both sides, each showing its side of the pairing. Errors of either side
// pass through unchanged; the join's own are sqx::parser_error. Once
// `run_cancelled` (the run's cancel flag, null outside a run) is set, no
// stage of the join starts: neither side's key read, nor the merge, nor the
// joined table.
async::promise<table> join_tables(const std::shared_ptr<from_host>& host, const from_forms::join& join,
                                  std::shared_ptr<std::atomic<bool>> run_cancelled = {});

namespace impl {

// A key column found in a table: side 0 under the left column name, 1 under
// the right one.
struct join_key {
    int side = 0;
    std::shared_ptr<heimdall::column_view> column;
};

// The key column of a side: by its alias when a qualifier names it, else by
// the unqualified names, left column first.
join_key resolve_join_column(const table& t, const std::string& alias, const from_forms::join& join);

// Both key columns, refusing two lookups of one side and key types that
// cannot be compared (JSON or text against another dtype on the left).
std::pair<std::shared_ptr<heimdall::column_view>, std::shared_ptr<heimdall::column_view>>
join_key_columns(const table& left, const std::string& left_alias, const table& right, const std::string& right_alias,
                 const from_forms::join& join);

// The row count of each side when its keys were read: the number that marks
// a row missing on that side in a pairing.
struct side_rows {
    long left = 0;
    long right = 0;
};

// The joined table: left sources restricted to the first list, right
// sources to the second, a side that may miss rows padded at its marker; an
// alias on both sides is refused.
table joined_table(const table& left, const table& right, const row_pairing& rows, const side_rows& counts,
                   const from_forms::join& join);

} // namespace impl
} // namespace sqx
