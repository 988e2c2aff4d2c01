#pragma once

// GROUP BY one text column with nothing else to work out per row: the groups
// are formed from the stored texts of one read of the key column, hashed as
// bytes, without a key object per row. The output table is the one the
// general path builds: the same groups in the same order, each listing its
// rows in row order.

#include <functional>
#include <optional>

#include "async/promise.hpp"
#include "icm/vector.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"

namespace sqx::impl {

// The output tables when the group-only statement `s` groups one source by
// one bare column reference to a column of one text per row (not a class
// label, JSON or struct column) for one parameter set, without UNGROUP BY;
// nullopt otherwise, before anything is read. A missing row's key is the
// empty text, as the general path keys it. When the column read turns out
// not to give its texts in place, `general` runs instead.
std::optional<async::promise<icm::vector<table>>>
run_text_grouping(const query_core::statement& s, const parsing_context& context, const table& t,
                  std::function<async::promise<icm::vector<table>>()> general);

} // namespace sqx::impl
