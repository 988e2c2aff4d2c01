// The executor's stages reach the execution strategies through these two
// calls. They stand alone in this file so that a test binary that links its
// own stand-in strategies takes the stand-in instead.

#include <utility>

#include "sqx/executor_strategies.hpp"
#include "sqx/strategy_data_flow.hpp"
#include "sqx/strategy_expression_column.hpp"
#include "sqx/strategy_selection.hpp"

namespace sqx::impl {

async::promise<icm::vector<table>> select_execution_context(const query_core::statement& s, parsing_context& ctx,
                                                            const table& t)
{
    return select_execution_context(s, std::as_const(ctx), t, default_data_flow());
}

async::promise<std::shared_ptr<heimdall::column_view>> make_expression_column(
    tensor_functor_expression::async_data data, const std::string& alias,
    const std::vector<column_reference>& tensors, const table& t)
{
    return make_expression_column(std::move(data), alias, tensors, t, default_data_flow());
}

} // namespace sqx::impl
