// The LIKE tests among the engine's complex filters that the scan answers
// over the stored bytes of a text column, so that only the rows they keep
// are read and converted.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/planner/expression/bound_function_expression.hpp"
#include "duckdb/planner/expression/bound_operator_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "icm/roaring.hpp"
#include "query_engine/pushdown/text_pattern_match.hpp"
#include "query_engine/scan/scan_records.hpp"

namespace query_engine {

namespace {

// Column ids from 2^31 up are the engine's virtual columns.
constexpr duckdb::idx_t first_virtual_column = duckdb::idx_t{1} << 31;

bool is_plain_varchar(const duckdb::LogicalType& type)
{
    return type.id() == duckdb::LogicalTypeId::VARCHAR && !type.IsJSONType();
}

// The pattern of one test of a column with a text constant; the column's
// source id into `column`. Only the engine's own functions over plain text
// (no collation: a collated column reaches them through a function, not as
// a bare reference) whose answers text_pattern gives exactly: prefix,
// suffix and contains compare the constant's bytes as they are, `~~` is
// LIKE without an escape and `!~~` its NOT; a NOT of one of them (not of a
// NOT: the recursion is one level deep) is taken too. A NULL constant is
// left to the engine.
std::optional<text_pattern> pattern_of(const duckdb::Expression& expression, duckdb::idx_t& column)
{
    // NOT of a test is its own test: NULL stays NULL and is kept by neither.
    if (expression.GetExpressionType() == duckdb::ExpressionType::OPERATOR_NOT &&
        expression.GetExpressionClass() == duckdb::ExpressionClass::BOUND_OPERATOR) {
        const auto& children = expression.Cast<duckdb::BoundOperatorExpression>().children;
        if (children.size() != 1 || children[0]->GetExpressionType() == duckdb::ExpressionType::OPERATOR_NOT) {
            return std::nullopt;
        }
        auto pattern = pattern_of(*children[0], column);
        return pattern ? std::optional<text_pattern>(pattern->negated()) : std::nullopt;
    }
    if (expression.GetExpressionClass() != duckdb::ExpressionClass::BOUND_FUNCTION) {
        return std::nullopt;
    }
    const auto& call = expression.Cast<duckdb::BoundFunctionExpression>();
    if (call.return_type.id() != duckdb::LogicalTypeId::BOOLEAN || call.children.size() != 2 ||
        !is_plain_varchar(call.children[0]->return_type) || !is_plain_varchar(call.children[1]->return_type)) {
        return std::nullopt;
    }
    const auto& subject = *call.children[0];
    const auto& constant = *call.children[1];
    if (subject.GetExpressionClass() != duckdb::ExpressionClass::BOUND_REF ||
        constant.GetExpressionClass() != duckdb::ExpressionClass::BOUND_CONSTANT) {
        return std::nullopt;
    }
    const auto& value = constant.Cast<duckdb::BoundConstantExpression>().value;
    if (value.IsNull() || !is_plain_varchar(value.type())) {
        return std::nullopt;
    }
    column = subject.Cast<duckdb::BoundReferenceExpression>().index;
    const std::string& text = duckdb::StringValue::Get(value);
    const std::string& name = call.function.name;
    if (name == "prefix" || name == "starts_with") {
        return text_pattern::prefix(text);
    }
    if (name == "suffix" || name == "ends_with") {
        return text_pattern::suffix(text);
    }
    if (name == "contains") {
        return text_pattern::infix(text);
    }
    if (name == "~~") {
        return text_pattern::like(text);
    }
    if (name == "!~~") {
        auto pattern = text_pattern::like(text);
        return pattern ? std::optional<text_pattern>(pattern->negated()) : std::nullopt;
    }
    return std::nullopt;
}

// A search that keeps no row: the answer to a test of a column the source
// has lost since the plan was made, whose values read as NULL.
scan_index_search no_rows()
{
    return [] {
        std::vector<icm::roaring> sets(1);
        return async::make_fulfilled_promise(std::move(sets));
    };
}

void add_search(const duckdb::Expression& expression, morvenic_scan_global_state& state,
                const morvenic_scan_bind_data& bind_data)
{
    duckdb::idx_t column = 0;
    auto pattern = pattern_of(expression, column);
    if (!pattern || column >= first_virtual_column) {
        return;
    }
    auto& source = *bind_data.source;
    const int c = static_cast<int>(column);
    if (!source.has_column(c)) {
        state.index_searches.push_back(no_rows());
        return;
    }
    if (!is_matchable_text_column(source, c)) {
        return;
    }
    auto sink = std::make_shared<read_rows_sink>();
    sink->keeps_texts = std::find(state.column_ids.begin(), state.column_ids.end(), column) != state.column_ids.end();
    state.read_columns.emplace_back(column, sink);
    state.index_searches.push_back(
        match_text_pattern(source.column(c), source.row_count(), std::move(*pattern), std::move(sink)));
}

} // namespace

bool scan_answers_text_filter(const duckdb::Expression& filter, const scan_source& source)
{
    duckdb::idx_t column = 0;
    if (!pattern_of(filter, column) || column >= first_virtual_column) {
        return false;
    }
    const int c = static_cast<int>(column);
    return source.has_column(c) && is_matchable_text_column(source, c);
}

void add_text_pattern_searches(morvenic_scan_global_state& state, const morvenic_scan_bind_data& bind_data)
{
    if (!bind_data.complex_filter) {
        return;
    }
    // The AND-ed parts, nested ANDs walked without recursion.
    std::vector<const duckdb::Expression*> parts{bind_data.complex_filter.get()};
    while (!parts.empty()) {
        const auto* part = parts.back();
        parts.pop_back();
        if (part->GetExpressionType() == duckdb::ExpressionType::CONJUNCTION_AND) {
            for (const auto& child : part->Cast<duckdb::BoundConjunctionExpression>().children) {
                parts.push_back(child.get());
            }
            continue;
        }
        add_search(*part, state, bind_data);
    }
}

} // namespace query_engine
