/*
 * Walks an expression tree depth first and gathers the columns, data calls and external functions
 * it meets into one statement_references. The walk is a mutual recursion: collect_references
 * dispatches on a node's tag, and collect_call handles function nodes and hands their arguments
 * back to it. The reference kind travels down as a parameter, so a change made for one call's
 * arguments does not reach its siblings. Entries are searched before they are appended, so the
 * lists keep first-seen order and one object can be filled from several expressions.
 */
#include "sqx/compile/references.hpp"

#include <algorithm>

namespace sqx::impl {
namespace {

// Table and name together identify a column. A repeated column adds its kind to the existing
// entry: SHAPE(x) + x, asked with data, leaves one entry for x with the kinds shape and data.
void add_column(const query_core::column_expr& column, reference_kind kind, statement_references& references)
{
    for (auto& existing : references.columns) {
        if (existing.table == column.table && existing.name == column.name) {
            existing.kinds.insert(kind);
            return;
        }
    }
    references.columns.push_back(column_reference{column.table, column.name, {kind}});
}

void add_unique_data_call(query_core::data_reference key, statement_references& references)
{
    if (std::find(references.data_calls.begin(), references.data_calls.end(), key) == references.data_calls.end()) {
        references.data_calls.push_back(std::move(key));
    }
}

void collect_call(const query_core::expr& e, reference_kind kind, statement_references& references)
{
    const auto& call = e.get<query_core::function_expr>();
    // A data call is recorded by its key alone. The early return keeps its arguments from being
    // walked as columns and its name from being listed as an external function.
    if (is_data_call(e)) {
        add_unique_data_call(data_call_key(call), references);
        return;
    }
    const std::string name = canonical_function_name(call);
    // A function is external when neither the built-ins nor the registry know its name. Its
    // arguments are still walked below, since they may hold columns.
    if (find_global_function(name) == nullptr && !global_functions_registry::instance().contains(name)) {
        const auto count = static_cast<std::uint32_t>(query_core::function_arguments(call).size());
        const external_function_reference entry{name, count};
        auto& functions = references.external_functions;
        if (std::find(functions.begin(), functions.end(), entry) == functions.end()) {
            functions.push_back(entry);
        }
    }
    // The innermost of these calls decides the kind, and other functions pass on what they were
    // given: in SHAPE(x + SAMPLE_INFO(y)) x gets shape and y gets sample_info.
    const reference_kind inner = name == "SHAPE"         ? reference_kind::shape
                                 : name == "SAMPLE_INFO" ? reference_kind::sample_info
                                                         : kind;
    // Arguments come as key and value pairs or as a plain list. In pairs the key is an expression
    // too, so both sides are walked.
    if (const auto* pairs = std::get_if<query_core::expr_pair_vector>(call.arguments.get())) {
        for (const auto& [key, value] : *pairs) {
            collect_references(key, inner, references);
            collect_references(value, inner, references);
        }
    } else if (const auto* list = std::get_if<query_core::expr_vector>(call.arguments.get())) {
        for (const auto& argument : *list) {
            collect_references(argument, inner, references);
        }
    }
}

} // namespace

const global_function* find_global_function(std::string_view name)
{
    return functions_parser::builtin_functions().find(name);
}

void collect_references(const query_core::expr& e, reference_kind kind, statement_references& references)
{
    switch (e.tag()) {
    case query_core::expr_tag::column: add_column(e.get<query_core::column_expr>(), kind, references); return;
    case query_core::expr_tag::function: collect_call(e, kind, references); return;
    case query_core::expr_tag::unary:
        collect_references(*e.get<query_core::unary_expr>().operand, kind, references);
        return;
    case query_core::expr_tag::binary: {
        const auto& operands = *e.get<query_core::binary_expr>().operands;
        collect_references(operands.first, kind, references);
        collect_references(operands.second, kind, references);
        return;
    }
    case query_core::expr_tag::ternary:
        for (const auto& operand : *e.get<query_core::ternary_expr>().operands) {
            collect_references(operand, kind, references);
        }
        return;
    case query_core::expr_tag::index: {
        const auto& index = e.get<query_core::index_expr>();
        collect_references(*index.operand, kind, references);
        // Columns used inside an index count as references with the operand's kind: x[y] under
        // SHAPE gives shape to both.
        for (const auto& i : *index.indices) {
            collect_references(i, kind, references);
        }
        return;
    }
    case query_core::expr_tag::key:
        collect_references(*e.get<query_core::key_expr>().operand, kind, references);
        return;
    case query_core::expr_tag::dynamic_index: {
        const auto& dynamic = e.get<query_core::dynamic_index_expr>();
        collect_references(*dynamic.operand, kind, references);
        collect_references(*dynamic.index, kind, references);
        return;
    }
    default: return;
    }
}

statement_references collect_references(const query_core::expr& e)
{
    statement_references references;
    collect_references(e, reference_kind::data, references);
    return references;
}

} // namespace sqx::impl
