#include "query_engine/pushdown/topk_pushdown.hpp"

#include <array>
#include <string>

#include "duckdb/planner/expression/bound_cast_expression.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/planner/expression/bound_function_expression.hpp"
#include "duckdb/planner/filter/optional_filter.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/operator/logical_projection.hpp"
#include "duckdb/planner/operator/logical_top_n.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/schema_view.hpp"
#include "query_core/index_holder.hpp"
#include "query_engine/pushdown/index_order_requests.hpp"
#include "query_engine/results/result_conversion.hpp"
#include "query_engine/scan/scan_records.hpp"

namespace query_engine {

namespace {

using duckdb::Expression;
using duckdb::ExpressionClass;
using duckdb::LogicalOperator;
using duckdb::LogicalOperatorType;

struct similarity_function {
    const char* sql_name;
    const char* metric;
    bool higher_is_better;
};

// bm25_similarity is not among them: its value is the term-frequency score
// of the document and the query alone, while a BM25 index ranks by a score
// that weighs the terms across the whole column. Rows the index picked would
// not be the best by the values the query returns, so that order is always
// the engine's own.
constexpr std::array<similarity_function, 2> similarity_functions{{
    {"cosine_similarity", "COSINE_SIMILARITY", true},
    {"l2_distance", "L2_NORM", false},
}};

const Expression* uncast(const Expression* e)
{
    while (e != nullptr && e->GetExpressionClass() == ExpressionClass::BOUND_CAST) {
        e = e->Cast<duckdb::BoundCastExpression>().child.get();
    }
    return e;
}

bool is_class(const Expression* e, ExpressionClass c)
{
    return e != nullptr && e->GetExpressionClass() == c;
}

LogicalOperator* find_projection(LogicalOperator& op, duckdb::idx_t table_index)
{
    if (op.type == LogicalOperatorType::LOGICAL_PROJECTION &&
        op.Cast<duckdb::LogicalProjection>().table_index == table_index) {
        return &op;
    }
    for (auto& child : op.children) {
        if (auto* found = find_projection(*child, table_index)) {
            return found;
        }
    }
    return nullptr;
}

duckdb::LogicalGet* find_scan(LogicalOperator& op, duckdb::idx_t table_index)
{
    if (op.type == LogicalOperatorType::LOGICAL_GET) {
        auto& get = op.Cast<duckdb::LogicalGet>();
        if (get.table_index == table_index && get.function.name == "morvenic_scan") {
            return &get;
        }
    }
    for (auto& child : op.children) {
        if (auto* found = find_scan(*child, table_index)) {
            return found;
        }
    }
    return nullptr;
}

// The only table filter that removes no row the TOP_N could keep: the
// dynamic filter the engine's top-n pass adds (wrapped as optional).
bool removes_no_rows(const duckdb::TableFilter& filter)
{
    if (filter.filter_type == duckdb::TableFilterType::DYNAMIC_FILTER) {
        return true;
    }
    if (filter.filter_type == duckdb::TableFilterType::OPTIONAL_FILTER) {
        const auto& child = filter.Cast<duckdb::OptionalFilter>().child_filter;
        return child && child->filter_type == duckdb::TableFilterType::DYNAMIC_FILTER;
    }
    return false;
}

// The scan under the TOP_N, reached through projections only, whose rows
// nothing can remove; null otherwise. The index answers over every row of
// the column, so any row removed below the TOP_N would leave the limit
// short.
morvenic_scan_bind_data* unfiltered_scan(LogicalOperator& top, duckdb::LogicalGet& get)
{
    LogicalOperator* op = top.children.empty() ? nullptr : top.children[0].get();
    while (op != nullptr && op != &get) {
        if (op->type != LogicalOperatorType::LOGICAL_PROJECTION || op->children.size() != 1) {
            return nullptr;
        }
        op = op->children[0].get();
    }
    if (op == nullptr) {
        return nullptr;
    }
    for (const auto& [column, filter] : get.table_filters.filters) {
        if (!removes_no_rows(*filter)) {
            return nullptr;
        }
    }
    auto* data = dynamic_cast<morvenic_scan_bind_data*>(get.bind_data.get());
    if (data == nullptr || data->source == nullptr || data->complex_filter) {
        return nullptr;
    }
    return data;
}

struct scan_column {
    duckdb::LogicalGet* get = nullptr;
    std::int64_t column = -1;
};

scan_column resolve(LogicalOperator& root, const Expression* e)
{
    const auto& ref = e->Cast<duckdb::BoundColumnRefExpression>();
    auto [get, column] = resolve_scan_column(root, ref.binding.table_index, ref.binding.column_index);
    return {get, column};
}

// Strips monotone arithmetic with a constant; false when the expression is
// arithmetic that does not keep (or reverse) the order.
bool strip_monotone(const Expression*& e, bool& flip)
{
    while (is_class(e, ExpressionClass::BOUND_FUNCTION)) {
        const auto& f = e->Cast<duckdb::BoundFunctionExpression>();
        const auto& name = f.function.name;
        if (name != "+" && name != "-" && name != "*" && name != "/") {
            return true;
        }
        if (f.children.size() != 2 || !f.children[0] || !f.children[1]) {
            return false;
        }
        const auto* left = uncast(f.children[0].get());
        const auto* right = uncast(f.children[1].get());
        const bool left_constant = is_class(left, ExpressionClass::BOUND_CONSTANT);
        const bool right_constant = is_class(right, ExpressionClass::BOUND_CONSTANT);
        if (left_constant == right_constant) {
            return false;
        }
        const auto* constant = left_constant ? left : right;
        const auto* rest = left_constant ? right : left;
        if (name == "-" && left_constant) {
            flip = !flip;
        } else if (name == "*" || name == "/") {
            if (name == "/" && left_constant) {
                return false;
            }
            const auto& value = constant->Cast<duckdb::BoundConstantExpression>().value;
            if (value.IsNull()) {
                return false;
            }
            const double factor = value.GetValue<double>();
            if (!(factor > 0) && !(factor < 0)) {
                return false;
            }
            if (factor < 0) {
                flip = !flip;
            }
        }
        e = rest;
    }
    return true;
}

void try_similarity(LogicalOperator& top, const Expression* e, bool descending, std::int64_t limit)
{
    const auto& g = e->Cast<duckdb::BoundFunctionExpression>();
    const similarity_function* known = nullptr;
    for (const auto& f : similarity_functions) {
        if (g.function.name == f.sql_name) {
            known = &f;
        }
    }
    if (known == nullptr || g.children.size() != 2) {
        return;
    }
    const auto* a = uncast(g.children[0].get());
    const auto* b = uncast(g.children[1].get());
    const Expression* ref = is_class(a, ExpressionClass::BOUND_COLUMN_REF) ? a : b;
    const Expression* constant = ref == a ? b : a;
    if (!is_class(ref, ExpressionClass::BOUND_COLUMN_REF) || !is_class(constant, ExpressionClass::BOUND_CONSTANT)) {
        return;
    }
    // The best rows must come first.
    if (descending != known->higher_is_better) {
        return;
    }
    const auto target = resolve(top, ref);
    if (target.get == nullptr || target.column < 0) {
        return;
    }
    auto* data = unfiltered_scan(top, *target.get);
    if (data == nullptr) {
        return;
    }
    auto query = convert_value(constant->Cast<duckdb::BoundConstantExpression>().value);
    const auto& view = data->source->dataset_view();
    if (!view) {
        return;
    }
    const auto column = static_cast<std::int32_t>(target.column);
    auto index = view->get_column_view(column)->index_holder();
    if (!index) {
        return;
    }
    const auto& name = view->get_column_view(column)->name();
    const auto request = make_similarity_order_request(name, query, limit, known->metric, known->higher_is_better);
    if (index->can_order_by(request)) {
        data->similarity_order =
            scan_similarity_order{column, std::move(query), limit, known->metric, known->higher_is_better};
    }
}

// Whether the index's best rows by this column are the rows the engine's sort
// keeps. A float column may hold NaN, which the engine sorts above every
// number and an index keeps no key for, so those rows would be missing.
bool index_order_matches_engine(const morvenic_scan_bind_data& data, std::int32_t column)
{
    const auto type = data.source->column_engine_type(column).id();
    return type != duckdb::LogicalTypeId::FLOAT && type != duckdb::LogicalTypeId::DOUBLE;
}

void try_column_order(LogicalOperator& top, const duckdb::BoundOrderByNode& order, std::int64_t limit)
{
    // With further sort keys, the rows tied on the first one at the limit are
    // chosen by the next key, which the index knows nothing of.
    if (top.Cast<duckdb::LogicalTopN>().orders.size() != 1) {
        return;
    }
    const auto* e = uncast(order.expression.get());
    if (!is_class(e, ExpressionClass::BOUND_COLUMN_REF) || order.null_order != duckdb::OrderByNullType::NULLS_LAST) {
        return;
    }
    const bool descending = order.type == duckdb::OrderType::DESCENDING;
    const auto target = resolve(top, e);
    if (target.get == nullptr || target.column < 0) {
        return;
    }
    auto* data = unfiltered_scan(top, *target.get);
    if (data == nullptr || !data->source->dataset_view()) {
        return;
    }
    const auto column = static_cast<std::int32_t>(target.column);
    if (column >= data->source->column_count() || !index_order_matches_engine(*data, column)) {
        return;
    }
    if (column_index_can_order(*data->source->dataset_view(), column, limit, descending)) {
        data->column_order = scan_column_order{column, limit, descending};
    }
}

// The most rows a top order keeps per scanning thread: past this, a block
// rarely has rows to drop.
constexpr std::int64_t max_top_order_count = 10000;

// The scan column a column reference names through projections of column
// references alone: no cast or other expression between them, which could
// order the values otherwise.
scan_column resolve_plain(LogicalOperator& root, const Expression& e)
{
    if (e.GetExpressionClass() != ExpressionClass::BOUND_COLUMN_REF) {
        return {};
    }
    auto binding = e.Cast<duckdb::BoundColumnRefExpression>().binding;
    // Plans are shallow; each step moves one projection down.
    for (int depth = 0; depth < 64; ++depth) {
        if (auto* get = find_scan(root, binding.table_index)) {
            const auto& ids = get->GetColumnIds();
            if (binding.column_index >= ids.size()) {
                return {};
            }
            return {get, static_cast<std::int64_t>(ids[binding.column_index].GetPrimaryIndex())};
        }
        auto* projection = find_projection(root, binding.table_index);
        if (projection == nullptr || binding.column_index >= projection->expressions.size()) {
            return {};
        }
        const auto& next = projection->expressions[binding.column_index];
        if (!next || next->GetExpressionClass() != ExpressionClass::BOUND_COLUMN_REF) {
            return {};
        }
        binding = next->Cast<duckdb::BoundColumnRefExpression>().binding;
    }
    return {};
}

// Without an index order, the scan still drops the rows the first key rules
// out (see "query_engine/scan_top_rows.hpp"); the scan checks the column
// itself when it starts.
void try_top_order(LogicalOperator& top, const duckdb::BoundOrderByNode& order, std::int64_t limit)
{
    if (!order.expression || limit <= 0 || limit > max_top_order_count) {
        return;
    }
    const auto target = resolve_plain(top, *order.expression);
    if (target.get == nullptr || target.column < 0) {
        return;
    }
    auto* data = unfiltered_scan(top, *target.get);
    if (data == nullptr || data->column_order || data->similarity_order ||
        target.column >= static_cast<std::int64_t>(data->column_types.size()) ||
        data->column_types[static_cast<std::size_t>(target.column)] != order.expression->return_type) {
        return;
    }
    data->top_order =
        scan_top_order{static_cast<std::int32_t>(target.column), limit, order.type == duckdb::OrderType::DESCENDING};
}

void handle_top_n(LogicalOperator& op)
{
    auto& top = op.Cast<duckdb::LogicalTopN>();
    if (top.orders.empty() || top.limit == 0) {
        return;
    }
    const auto& order = top.orders[0];
    const auto limit = static_cast<std::int64_t>(top.limit + top.offset);
    const auto* e = uncast(order.expression.get());
    if (e == nullptr) {
        return;
    }
    if (is_class(e, ExpressionClass::BOUND_COLUMN_REF)) {
        const auto& ref = e->Cast<duckdb::BoundColumnRefExpression>();
        auto* projection = find_projection(op, ref.binding.table_index);
        if (projection != nullptr && ref.binding.column_index < projection->expressions.size()) {
            e = uncast(projection->expressions[ref.binding.column_index].get());
        } else {
            e = nullptr;
        }
    }
    if (e != nullptr && !is_class(e, ExpressionClass::BOUND_COLUMN_REF)) {
        bool flip = false;
        if (!strip_monotone(e, flip)) {
            return;
        }
        if (is_class(e, ExpressionClass::BOUND_FUNCTION)) {
            try_similarity(op, e, (order.type == duckdb::OrderType::DESCENDING) != flip, limit);
            return;
        }
    }
    try_column_order(op, order, limit);
    try_top_order(op, order, limit);
}

void walk(LogicalOperator& op)
{
    for (auto& child : op.children) {
        walk(*child);
    }
    if (op.type == LogicalOperatorType::LOGICAL_TOP_N) {
        try {
            handle_top_n(op);
        } catch (const std::exception&) {
            // The plain plan gives the same rows.
        }
    }
}

} // namespace

std::pair<duckdb::LogicalGet*, std::int64_t> resolve_scan_column(LogicalOperator& root, duckdb::idx_t table_index,
                                                                 duckdb::idx_t column_index)
{
    // Plans are shallow; each step moves one projection down.
    for (int depth = 0; depth < 64; ++depth) {
        if (auto* get = find_scan(root, table_index)) {
            const auto& ids = get->GetColumnIds();
            if (column_index < ids.size()) {
                return {get, static_cast<std::int64_t>(ids[column_index].GetPrimaryIndex())};
            }
            return {nullptr, -1};
        }
        auto* projection = find_projection(root, table_index);
        if (projection == nullptr || column_index >= projection->expressions.size()) {
            return {nullptr, -1};
        }
        const auto* e = uncast(projection->expressions[column_index].get());
        if (!is_class(e, ExpressionClass::BOUND_COLUMN_REF)) {
            return {nullptr, -1};
        }
        const auto& ref = e->Cast<duckdb::BoundColumnRefExpression>();
        table_index = ref.binding.table_index;
        column_index = ref.binding.column_index;
    }
    return {nullptr, -1};
}

void push_down_topk(duckdb::OptimizerExtensionInput&, duckdb::unique_ptr<LogicalOperator>& plan)
{
    if (plan) {
        walk(*plan);
    }
}

duckdb::OptimizerExtension make_topk_extension()
{
    duckdb::OptimizerExtension extension;
    extension.optimize_function = &push_down_topk;
    return extension;
}

} // namespace query_engine
