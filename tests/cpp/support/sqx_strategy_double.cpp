// A stand-in for the execution strategies while the executor is tested on
// its own: a statement without WHERE and ORDER BY yields its table once per
// parameter row, and a computed item of one column reads that column. Any
// other statement fails, so no test can pass on rows this double did not
// compute.

#include <exception>

#include "query_core/order_functor.hpp"
#include "sqx/exception.hpp"
#include "sqx/executor_strategies.hpp"

namespace sqx::impl {

async::promise<icm::vector<table>> select_execution_context(const query_core::statement& s, parsing_context& ctx,
                                                            const table& t)
{
    if (query_core::is_set(s.filter) || query_core::has_order(s.order)) {
        throw exception("The test strategies do not evaluate WHERE or ORDER BY.");
    }
    const std::uint64_t n = ctx.parameters.is_null() ? 1 : ctx.parameters.size();
    icm::vector<table> out;
    for (std::uint64_t i = 0; i < n; ++i) {
        out.push_back(t);
    }
    return async::make_fulfilled_promise(std::move(out));
}

async::promise<std::shared_ptr<heimdall::column_view>> make_expression_column(
    tensor_functor_expression::async_data, const std::string&, const std::vector<column_reference>& tensors,
    const table& t)
{
    if (tensors.size() != 1) {
        throw exception("The test strategies compute no expression of several columns.");
    }
    return async::make_fulfilled_promise(find_table_column(t, tensors.front().table, tensors.front().name));
}

} // namespace sqx::impl
