/*
 * Helpers for running a statement: a batch that stands for a row count alone, a search for
 * parameters in a parsed expression, and the one-time creation of the query counter.
 */
#include "sqx/strategy_flow_utilities.hpp"

#include <mutex>

#include "nd/null_array.hpp"
#include "sqx/query_counter.hpp"

namespace sqx::impl {

morvenic_core::batch make_row_count_batch(std::uint32_t n)
{
    morvenic_core::batch b;
    b.columns.push_back({std::string(), nd::make_null_run_array(n, nd::dtype::uint8)});
    return b;
}

bool has_parameter(const hsql::Expr* node)
{
    if (node == nullptr) {
        return false;
    }
    if (node->kind == hsql::ExprKind::parameter) {
        return true;
    }
    // Null children and null list operands end the recursion at the check above.
    if (has_parameter(node->first) || has_parameter(node->second)) {
        return true;
    }
    if (node->list != nullptr) {
        for (const hsql::Expr* operand : *node->list) {
            if (has_parameter(operand)) {
                return true;
            }
        }
    }
    return false;
}

void ensure_query_counter()
{
    static std::once_flag once;
    // If make_query_counter throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] { make_query_counter(); });
}

} // namespace sqx::impl
