/*
 * Sorts one SELECT item into its two forms: a star, whose subscripts are known at once, or a
 * computed item, whose compilation waits for a parsing context. The item's references are
 * collected up front and used twice: their columns go into the entry, and the whole set drives the
 * context. The functor is generated in the continuation, once that context is ready.
 */
#include "sqx/strategies/selection_entry.hpp"

#include <exception>
#include <utility>

#include "async/continuation_target.hpp"
#include "sqx/compile/create_parsing_context.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/references.hpp"

namespace sqx::impl {
namespace {

bool is_subscript(const query_core::expr& e)
{
    return e.holds<query_core::index_expr>() || e.holds<query_core::key_expr>() ||
           e.holds<query_core::dynamic_index_expr>();
}

} // namespace

selection_entry make_selection_entry(const query_core::expr& e, const std::string& alias, const table& sources,
                                     std::shared_ptr<const void> owner, const nd::array& parameters,
                                     const sqx::options& options)
{
    if (e.holds<query_core::star_expr>()) {
        return subscript_list{};
    }
    if (is_subscript(e) && query_core::subscript_base(e).holds<query_core::star_expr>()) {
        return parsing_helpers::subscript_indices(e);
    }

    tensor_functor_expression entry;
    const statement_references refs = collect_references(e);
    entry.references = refs.columns;
    entry.name = alias;
    using data_type = tensor_functor_expression::async_data;
    async::promise<data_type> data;
    try {
        // The continuation holds its own copy of the expression and the owner handle, because it
        // can run after the caller's references have ended.
        data = create_parsing_context(sources, refs, parameters, options)
                   .then(
                       [e, owner = std::move(owner)](parsing_context ctx) {
                           data_type out;
                           out.references = ctx.data_calls;
                           out.functor = parsing_helpers::generate_functor(e, ctx);
                           return out;
                       },
                       async::targets::here());
    } catch (...) {
        // A throw while the context is being started becomes an already failed promise, so readers
        // of the entry meet it in the same place as a later compile error.
        data = async::make_error_promise<data_type>(std::current_exception());
    }
    entry.data = std::make_shared<async::promise<data_type>>(std::move(data));
    return entry;
}

} // namespace sqx::impl
