/*
 * Turns LIMIT clauses into an offset and a limit, and column expressions into positions in the
 * context's columns. Both column lookups run through one resolver and differ only in the test a
 * candidate must pass: the plain one takes any kind, the other only sample_info_tensor columns. A
 * SAMPLE_INFO call met in either lookup re-enters the resolver with its argument under the
 * stricter test. The context is only read.
 */
#include "sqx/compile/parsing_helpers.hpp"

#include <limits>
#include <string>

#include "query_core/constant_number.hpp"
#include "query_core/expr_text.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/virtual_columns.hpp"

namespace sqx::impl::parsing_helpers {
namespace {

std::int64_t clause_value(const hsql::Expr* node, std::int64_t absent)
{
    if (node == nullptr) {
        return absent;
    }
    return query_core::constant_number<std::int64_t>(convert_expr(node));
}

std::string quoted_text(const query_core::expr& e)
{
    return "\"" + query_core::expr_to_text(e) + "\"";
}

template <typename Accept>
std::int32_t resolve(const query_core::expr& e, const parsing_context& context, Accept&& accept)
{
    switch (e.tag()) {
    case query_core::expr_tag::column: {
        const auto& column = e.get<query_core::column_expr>();
        for (std::size_t i = 0; i < context.columns.size(); ++i) {
            const auto& candidate = context.columns[i];
            // Aliases are compared only when both sides have one: t.x skips a column x recorded
            // under u, but takes one recorded under t or with an empty alias.
            const bool same_table = column.table.empty() || i >= context.column_tables.size() ||
                                    context.column_tables[i].empty() || context.column_tables[i] == column.table;
            // The first column that passes wins, so an unqualified name held by two sources gives
            // the lower position.
            if (candidate->name() == column.name && same_table && accept(*candidate)) {
                return static_cast<std::int32_t>(i);
            }
        }
        throw tensor_does_not_exist(column.table.empty() ? column.name : column.table + "." + column.name);
    }
    case query_core::expr_tag::string_literal:
        throw parser_error("Tensor name '" + e.get<std::string>() + "' should either have no quotes or double quotes.");
    case query_core::expr_tag::function: {
        const auto& call = e.get<query_core::function_expr>();
        const auto& arguments = query_core::function_arguments(call);
        if (arguments.size() != 1) {
            throw parser_error("Expected function with single tensor argument, got: " + quoted_text(e));
        }
        // Names compare upper-cased, whoever built the call.
        std::string name = call.name;
        // Only ASCII letters change, whatever the locale, so sample_info is found as SAMPLE_INFO.
        for (auto& c : name) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        if (name == "SAMPLE_INFO") {
            return find_sample_info_column(arguments[0], context);
        }
        throw parser_error("Unknown function with name.");
    }
    default: throw parser_error("Expected tensor name, but got: " + quoted_text(e));
    }
}

} // namespace

// LIMIT 10 alone gives {0, 10}; an offset of 5 alone gives {5, INT64_MAX}, so adding the two would
// overflow.
std::pair<std::int64_t, std::int64_t> limit_and_offset(const hsql::LimitClause* clause)
{
    constexpr std::int64_t no_limit = std::numeric_limits<std::int64_t>::max();
    if (clause == nullptr) {
        return {0, no_limit};
    }
    const std::int64_t offset = clause_value(clause->offset, 0);
    const std::int64_t limit = clause_value(clause->limit, no_limit);
    return {offset, limit};
}

std::int32_t find_column(const query_core::expr& e, const parsing_context& context)
{
    return resolve(e, context, [](const heimdall::column_view&) { return true; });
}

std::int32_t find_sample_info_column(const query_core::expr& e, const parsing_context& context)
{
    // Columns of different kinds can share a name, so the dynamic type decides.
    return resolve(e, context, [](const heimdall::column_view& column) {
        return dynamic_cast<const sample_info_tensor*>(&column) != nullptr;
    });
}

} // namespace sqx::impl::parsing_helpers
