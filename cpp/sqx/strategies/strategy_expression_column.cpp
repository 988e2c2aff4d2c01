/*
 * Chooses the cheapest way to produce the column of a SELECT expression. Similarity calls and bare
 * references are answered at once from columns the table already has, while other expressions
 * fetch their DATA samples and are then computed. The choice needs the compiled functor, so the
 * pending form waits for it and then goes through the same function. Errors on either path end in
 * the returned promise.
 */
#include "sqx/strategies/strategy_expression_column.hpp"

#include <exception>
#include <utility>

#include "heimdall_common/scalar_column.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/strategy_names.hpp"
#include "sqx/strategies/strategy_select_list.hpp"

namespace sqx::impl {
namespace {

using column_ptr = std::shared_ptr<heimdall::column_view>;

constexpr const char* similarity_form_text =
    "Incorrect BM25 or MMR similarity query. It should be in form `ORDER BY BM25_SIMILARITY(column_name, "
    "'text_value') DESC LIMIT K`";

// The names are compared exactly, so a lower-case spelling is not recognized here. The tag is
// tested first because only a function expression has a name to read.
bool is_similarity_call(const query_core::expr& e)
{
    if (e.tag() != query_core::expr_tag::function) {
        return false;
    }
    const auto& name = e.get<query_core::function_expr>().name;
    return name == "BM25_SIMILARITY" || name == "MMR_SIMILARITY";
}

column_ptr score_column(const std::vector<column_reference>& tensors, const std::string& alias, const table& t)
{
    if (tensors.empty()) {
        throw syntax_error(similarity_form_text);
    }
    column_ptr scores;
    try {
        // Only the first referenced column matters, and only for the source it names. A source
        // without a score column is reported as a wrongly formed query, since the missing column's
        // internal name would mean nothing to the user.
        scores = resolve_tensor(t, tensors.front().table, std::string(order_score_column));
    } catch (const tensor_does_not_exist&) {
        throw syntax_error(similarity_form_text);
    }
    // The source's score column stays as it is: other readers of the view
    // keep seeing it under its own name.
    if (auto* floats = dynamic_cast<heimdall_common::impl::scalar_column<float>*>(scores.get())) {
        return std::make_shared<heimdall_common::impl::scalar_column<float>>(alias, floats->values());
    }
    return scores;
}

// An alias equal to the column's own name counts as no alias. For a column a, both `a` and `a AS
// a` reuse the source column, while `a AS b` is computed so that the result can carry the new
// name.
bool is_bare_reference(const query_core::generic_functor<nd::array>& f, const std::vector<column_reference>& tensors,
                       const std::string& alias)
{
    return f.tag() != 2 && f.column_flag() && f.expression().tag() == query_core::expr_tag::column &&
           tensors.size() == 1 && (alias.empty() || alias == tensors.front().name);
}

} // namespace

async::promise<column_ptr> make_expression_column(tensor_functor_expression::async_data value, const std::string& alias,
                                                  const std::vector<column_reference>& tensors, const table& t,
                                                  const data_flow& flow)
{
    try {
        // The two shortcuts come before the operation checks, so they work even with a record in
        // which neither the fetch nor the compute operation is set.
        if (is_similarity_call(value.functor.expression())) {
            return async::make_fulfilled_promise(score_column(tensors, alias, t));
        }
        if (is_bare_reference(value.functor, tensors, alias)) {
            return async::make_fulfilled_promise(resolve_tensor(t, tensors.front().table, tensors.front().name));
        }
        require_operation(static_cast<bool>(flow.compute_expression_column), "compute_expression_column");
        // An item that reads no DATA samples starts from an already fulfilled empty set and does
        // not need the fetch operation at all. Otherwise the comma expression checks the operation
        // before calling it.
        async::promise<query_core::bound_values> fetched =
            value.references.empty()
                ? async::make_fulfilled_promise(query_core::bound_values{})
                : (require_operation(static_cast<bool>(flow.fetch_data_references), "fetch_data_references"),
                   flow.fetch_data_references(value.references, t));
        // The columns, alias and table are copied into the continuation because the caller's
        // references may end before the samples arrive. Of the record, only the compute function
        // is kept.
        return std::move(fetched).then(
            [functor = std::move(value.functor), tensors, alias, t, compute = flow.compute_expression_column](
                query_core::bound_values values) { return compute(std::move(values), functor, tensors, alias, t); },
            impl::evaluation_target());
    } catch (...) {
        // Failed checks, unresolved columns and the similarity syntax error are all thrown
        // synchronously above, and here they become a failed promise.
        return async::make_error_promise<column_ptr>(std::current_exception());
    }
}

async::promise<column_ptr> expression_column_of(async::promise<tensor_functor_expression::async_data> value,
                                                std::string alias, std::vector<column_reference> tensors, table t,
                                                const data_flow& flow)
{
    // The record comes in by reference and is captured by value, so the caller's need not outlive
    // the wait. The continuation returns a promise itself, and the result follows that inner
    // promise.
    return std::move(value).then(
        [alias = std::move(alias), tensors = std::move(tensors), t = std::move(t),
         flow](tensor_functor_expression::async_data data) {
            return make_expression_column(std::move(data), alias, tensors, t, flow);
        },
        async::targets::here());
}

} // namespace sqx::impl
