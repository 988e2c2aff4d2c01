#pragma once

// The plan text of a statement: how it would be executed, stage by stage,
// without reading a row. Each stage writes one stage line ("Seq Scan on ",
// "Order By Scan on ", "Group By Scan on " with the label "dataset" or
// "result", or "Index Scan on column '<name>'") indented by 4 blanks per
// level, then the clause lines of its statement. The stages follow the
// choice of the execution context; a statement that runs in two stages
// builds a parsing context for each and describes the second one level
// deeper.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"

namespace sqx::impl {

// The one counter of the stages of one explained statement; each second
// stage raises it before it writes. Shared by the stages, which run one after
// the other, so it needs no lock.
using plan_level = std::shared_ptr<std::int32_t>;

// What the printer asks of the execution context choice: its tests, and how
// a part of a statement gets its own parsing context (with the settings of
// the context given).
struct plan_services {
    std::function<bool(const query_core::statement&)> is_no_compute;
    std::function<bool(const query_core::statement&, const table&)> is_only_order_by;
    std::function<bool(const query_core::statement&, const table&)> is_only_group_by;
    std::function<bool(const query_core::statement&, const parsing_context&, const table&)> is_top_k;
    std::function<bool(const query_core::statement&, const parsing_context&, const table&)> is_top_k_with_filter;
    std::function<async::promise<parsing_context>(const query_core::statement&, const parsing_context&, const table&)>
        make_context;
};

// The plan text of `s`: fulfilled at once for a plan of one stage, later for
// two. A failure to build a stage's parsing context fails it, with no text.
async::promise<std::string> describe_scan(const query_core::statement& s, const parsing_context& ctx, const table& t,
                                          plan_level level, std::shared_ptr<const plan_services> services);

// One sequential-scan stage at `level` with every clause line of `s`.
std::string describe_seq_scan(const query_core::statement& s, std::int32_t level);

} // namespace sqx::impl
