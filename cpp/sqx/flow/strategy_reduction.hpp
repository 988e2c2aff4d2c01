#pragma once

// One result out of the vector a nested run yields: the best rows of an
// ordering over a few selected rows, mapped back to the rows of the source,
// and the first table of a nested statement's run.

#include <cstdint>
#include <vector>

#include "icm/index_mapping.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/query_result.hpp"

namespace sqx::impl {

// The rows the output of `s` may show, counted from its first ordered row:
// OFFSET (when positive) plus LIMIT, saturating; every row without a LIMIT,
// none for a negative LIMIT. A reduction before the output keeps these, so
// that the output's own OFFSET still finds the rows it skips.
std::int64_t rows_through_limit(const query_core::statement& s) noexcept;

// The first result, which must be ordered (else std::bad_variant_access),
// cut to its `rows_through_limit(s)` best entries (the largest keys first for
// a descending `s`), each entry's row replaced by `selection[row]`; its order
// lists the kept entries by ascending key, ties in entry order. An empty
// vector fails with sqx::exception, an entry row outside the selection with
// std::out_of_range.
query_result take_ordered_top_rows(std::vector<query_result> results, const query_core::statement& s,
                                   const icm::index_mapping_t<long>& selection);

// The first table; an empty vector fails with sqx::exception.
table first_table(std::vector<table> tables);

} // namespace sqx::impl
