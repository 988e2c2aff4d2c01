#pragma once

// What the executor's stages ask of the execution strategies: the start of a
// compiled statement's execution context, and the column of one computed
// SELECT item.

#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "icm/vector.hpp"
#include "query_core/statement.hpp"
#include "sqx/parsing_context.hpp"
#include "sqx/selection_entry.hpp"
#include "sqx/table.hpp"

namespace sqx::impl {

// Chooses and starts the statement's execution context; one table per
// parameter set.
async::promise<icm::vector<table>> select_execution_context(const query_core::statement& s, parsing_context& ctx,
                                                            const table& t);

// The column of one computed SELECT item once it is compiled.
async::promise<std::shared_ptr<heimdall::column_view>> make_expression_column(
    tensor_functor_expression::async_data data, const std::string& alias,
    const std::vector<column_reference>& tensors, const table& t);

} // namespace sqx::impl
