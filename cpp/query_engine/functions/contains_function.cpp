#include <string>
#include <utility>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/function/function_binder.hpp"
#include "duckdb/planner/expression.hpp"
#include "duckdb/planner/expression/bound_cast_expression.hpp"
#include "query_engine/functions/scalar_kernels.hpp"

namespace query_engine {

namespace {

// The function `@>` is spelled as: the translation is textual and cannot
// tell a list from a JSON document, so the choice is made here, once the
// argument types are known, by binding the engine function that answers it.
duckdb::unique_ptr<duckdb::Expression> bind_contains(duckdb::FunctionBindExpressionInput& input)
{
    auto& children = input.children;
    const auto& container = children[0]->return_type;
    std::string target;
    if (container.id() == duckdb::LogicalTypeId::LIST) {
        // Every element of b is among a's elements. An array literal takes
        // the container's element type, as an untyped literal does in the
        // dialect: '{1}' against a text list asks for the text '1'.
        target = "list_has_all";
        const auto& wanted = children[1]->return_type;
        if (wanted.id() == duckdb::LogicalTypeId::LIST && wanted != container) {
            children[1] = duckdb::BoundCastExpression::AddCastToType(input.context, std::move(children[1]), container);
        }
    } else if (container.IsJSONType() || container.id() == duckdb::LogicalTypeId::VARCHAR) {
        target = "json_contains";
    } else {
        throw duckdb::BinderException("morvenic_contains: cannot test containment in a value of type " +
                                      container.ToString());
    }
    duckdb::FunctionBinder binder(input.context);
    duckdb::ErrorData error;
    auto bound = binder.BindScalarFunction(DEFAULT_SCHEMA, target, std::move(children), error);
    if (!bound) {
        error.Throw();
    }
    return bound;
}

// Never reached: the bind above always replaces the call.
void unbound_contains(duckdb::DataChunk&, duckdb::ExpressionState&, duckdb::Vector&)
{
    throw duckdb::InternalException("morvenic_contains ran without being bound");
}

} // namespace

duckdb::ScalarFunction make_contains_function()
{
    duckdb::ScalarFunction function("morvenic_contains", {duckdb::LogicalType::ANY, duckdb::LogicalType::ANY},
                                    duckdb::LogicalType::BOOLEAN, &unbound_contains);
    function.bind_expression = &bind_contains;
    return function;
}

} // namespace query_engine
