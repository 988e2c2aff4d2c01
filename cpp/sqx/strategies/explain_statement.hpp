#pragma once

// What the executor's explain path calls for each compiled statement: its
// plan text, following the context choice of the running strategies, and
// the pair of that text and its JSON form.

#include <memory>
#include <string>
#include <utility>

#include "async/promise.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/strategies/explain_plan.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx::impl {

// The context tests of the strategies over `flow`, and stage contexts built
// through its parsing-context resolution from the references of each stage's
// statement.
std::shared_ptr<const plan_services> strategy_plan_services(const data_flow& flow);

// The plan text of `s` over the process's data flow; `level` starts at 0.
async::promise<std::string> explain_statement_plan(const query_core::statement& s, const parsing_context& ctx,
                                                   const table& t, plan_level level);

// The plan text and its JSON form.
std::pair<std::string, icm::const_json> plan_from_text(std::string text);

} // namespace sqx::impl
