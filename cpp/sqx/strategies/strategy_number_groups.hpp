#pragma once

// GROUP BY one integer column with nothing else to work out per row: the
// groups are formed straight from one read of the key column, without the
// per-row records of the general computation. The output table is the one
// the general path builds: the same groups in the same order, each listing
// its rows in row order.

#include <functional>
#include <optional>

#include "async/promise.hpp"
#include "icm/vector.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"

namespace sqx::impl {

// The output tables when the group-only statement `s` groups one source by
// one bare column reference to a column of integers (64-bit integer or
// unsigned keys) for one parameter set, without UNGROUP BY; nullopt
// otherwise, before anything is read. When the column read turns out not
// to hold one number per row, `general` runs instead, so that its errors
// are the ones given.
std::optional<async::promise<icm::vector<table>>>
run_number_grouping(const query_core::statement& s, const parsing_context& context, const table& t,
                    std::function<async::promise<icm::vector<table>>()> general);

} // namespace sqx::impl
