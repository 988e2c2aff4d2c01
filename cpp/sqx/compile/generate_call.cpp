/*
 * Turns a function call node into a functor that can be evaluated. The name is looked up in a
 * fixed order: built-in functions, DATA calls, functions registered globally under a name and an
 * argument count, and last the functions carried by the parsing context. The first match wins, so
 * a later source can't replace an earlier one. Arguments of user functions are compiled through
 * generate_functor, which leads back here for nested calls, and the resulting functors are moved
 * into the one returned.
 */
#include <cstdint>
#include <string>
#include <utility>

#include "query_core/exception.hpp"
#include "sqx/compile/compile_errors.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/placeholder_evaluation.hpp"
#include "sqx/compile/references.hpp"
#include "sqx/functions/functions_registries.hpp"

namespace sqx::impl::parsing_helpers {
namespace {

using query_core::expr;
using query_core::expr_tag;

void check_bm25_arguments(const query_core::function_expr& call)
{
    // Only arguments that are themselves column nodes count; a column inside another expression
    // does not. One column and a text pass, while two columns give 2 and are refused.
    std::int64_t columns = 0;
    for (const expr& a : query_core::function_arguments(call)) {
        if (a.tag() == expr_tag::column) {
            ++columns;
        }
    }
    if (columns == 0) {
        throw parser_error("Invalid arguments for BM25_SIMILARITY. No column name found in BM25_SIMILARITY arguments.");
    }
    if (columns > 1) {
        throw parser_error("Invalid arguments for BM25_SIMILARITY. Expected 1 column name, got: " +
                           std::to_string(columns));
    }
}

// DATA(column, row): the sample the executor fetched for the key. Its type
// is the column's row type when the statement reads that column too, so
// that keys made from it keep the column's width.
array_functor data_form(const expr& e, const query_core::function_expr& call, const parsing_context& ctx)
{
    const query_core::data_reference key = data_call_key(call);
    nd::type type(nd::dtype::unknown, icm::shape{});
    auto htype = morvenic_core::htype::generic;
    // Entries of ctx.columns may be null, hence the test before the name is read. With no match
    // the type stays unknown with an empty shape, and the htype stays generic.
    for (const auto& column : ctx.columns) {
        if (column != nullptr && column->name() == key.column) {
            type = column_type(*column);
            htype = static_cast<morvenic_core::htype>(column->htype());
            break;
        }
    }
    row_functor f(data_lookup(key), e, std::move(type), htype);
    f.is_constant = true;
    return f;
}

const expr& plain_argument(const query_core::function_expr& call, std::size_t i)
{
    // Functions from the parsing context are found by name alone, so a call with too few arguments
    // can get this far and has to be stopped before the list is indexed.
    const auto& args = query_core::function_arguments(call);
    if (i >= args.size()) {
        throw std::out_of_range("Function " + call.name + " needs more arguments.");
    }
    return args[i];
}

array_functor function_functor(const expr& e, const query_core::function_expr& call, const external_function& f,
                               parsing_context& ctx)
{
    // The variant's index is the number of arguments the function takes: none, one, or two in the
    // default branch. The result's dtype is declared unknown because it depends on what fn
    // returns.
    switch (f.index()) {
    case 0: {
        row_functor r(
            [fn = std::get<0>(f)](const morvenic_core::sample&) {
                // In all three forms this comes after the arguments are evaluated and right before
                // fn, so if it throws, the user function is not called.
                refuse_placeholder_rows();
                return fn();
            },
            e, nd::type(nd::dtype::unknown, icm::shape{}), morvenic_core::htype::generic, false);
        r.is_constant = true;
        return r;
    }
    case 1: {
        array_functor argument = generate_functor(plain_argument(call, 0), ctx);
        // The shape is taken before the argument is moved into the lambda below. A user function
        // is declared to keep the shape of its first argument.
        nd::type type(nd::dtype::unknown, argument.type().shape());
        return range_functor(
            [fn = std::get<1>(f), argument = std::move(argument)](morvenic_core::sample_range range,
                                                                  const query_core::data_map& data, std::int64_t k) {
                nd::array x = argument(range, data, k);
                refuse_placeholder_rows();
                return fn(x);
            },
            e, std::move(type), morvenic_core::htype::generic, false);
    }
    default: {
        array_functor first = generate_functor(plain_argument(call, 0), ctx);
        array_functor second = generate_functor(plain_argument(call, 1), ctx);
        nd::type type(nd::dtype::unknown, first.type().shape());
        return range_functor(
            [fn = std::get<2>(f), first = std::move(first), second = std::move(second)](
                morvenic_core::sample_range range, const query_core::data_map& data, std::int64_t k) {
                // A fixed order, the second argument first, so that arguments
                // with side effects behave alike with every compiler.
                nd::array b = second(range, data, k);
                nd::array a = first(range, data, k);
                refuse_placeholder_rows();
                return fn(a, b);
            },
            e, std::move(type), morvenic_core::htype::generic, false);
    }
    }
}

} // namespace

array_functor generate_function_call(const expr& e, parsing_context& ctx)
{
    const auto& call = e.get<query_core::function_expr>();
    const std::string name = canonical_function_name(call);
    if (name == "BM25_SIMILARITY") {
        check_bm25_arguments(call);
    }
    if (const global_function* builtin = find_global_function(name)) {
        // The count is checked first, so a factory runs only for calls that passed the check.
        check_argument_count(name, call, builtin->arity);
        return builtin->factory(call, ctx);
    }
    if (is_data_call(e)) {
        return data_form(e, call, ctx);
    }
    // A call written with argument pairs counts as one of no arguments.
    const auto* list = std::get_if<query_core::expr_vector>(call.arguments.get());
    const auto count = static_cast<std::uint32_t>(list == nullptr ? 0 : list->size());
    // The same name can be registered for several argument counts, so the count is part of the key
    // here, unlike in the context lookup below.
    if (const auto user = global_functions_registry::instance().get_function(name, count)) {
        return function_functor(e, call, *user, ctx);
    }
    const auto found = ctx.external_functions.find(name);
    if (found == ctx.external_functions.end()) {
        throw function_not_found("Function '" + name + "' is not found.");
    }
    return function_functor(e, call, found->second, ctx);
}

} // namespace sqx::impl::parsing_helpers
