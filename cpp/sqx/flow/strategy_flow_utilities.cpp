/*
 * Provides a batch without real columns, a search for parameters in an expression tree and the
 * one-time creation of the query counter.
 */
#include "sqx/flow/strategy_flow_utilities.hpp"

#include <mutex>
#include <vector>

#include "nd/kinds/null_array.hpp"
#include "sqx/flow/query_counter.hpp"

namespace sqx::impl {

morvenic_core::batch make_row_count_batch(std::uint32_t n)
{
    morvenic_core::batch b;
    b.columns.push_back({std::string(), nd::make_null_run_array(n, nd::dtype::uint8)});
    return b;
}

bool has_parameter(const hsql::Expr* node)
{
    // A work list: an operator chain is as deep as it is long.
    std::vector<const hsql::Expr*> pending{node};
    while (!pending.empty()) {
        const hsql::Expr* next = pending.back();
        pending.pop_back();
        // Operands are pushed unchecked below, so nulls are dropped here, a null root included.
        if (next == nullptr) {
            continue;
        }
        if (next->kind == hsql::ExprKind::parameter) {
            return true;
        }
        pending.push_back(next->first);
        pending.push_back(next->second);
        if (next->list != nullptr) {
            pending.insert(pending.end(), next->list->begin(), next->list->end());
        }
    }
    return false;
}

void ensure_query_counter()
{
    // If make_query_counter throws, call_once leaves the flag unset and the next call tries again.
    static std::once_flag once;
    std::call_once(once, [] { make_query_counter(); });
}

} // namespace sqx::impl
