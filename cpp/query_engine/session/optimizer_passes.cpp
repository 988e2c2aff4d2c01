/*
 * Decides from a parsed statement's shape alone, before any planning, whether a fixed list of
 * optimiser passes can be left out, and applies that choice to the database's configuration. The
 * scope's constructor saves the set of disabled passes and adds the list when the shape check
 * accepts the statement; its destructor puts the saved set back. The set belongs to the database,
 * not to one connection, so a statement must be planned while its scope lives, and scopes over one
 * database must end in the reverse order of their making.
 */
#include "query_engine/session/optimizer_passes.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "duckdb/common/enums/optimizer_type.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/query_node/select_node.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/basetableref.hpp"

namespace query_engine {

namespace {

// The passes that rewrite only joins, subqueries, common table
// expressions, set operations, aggregates, orderings, limits, samples,
// function calls and operators above an empty result, or repeated
// expressions.
constexpr std::array plain_query_skips{
    duckdb::OptimizerType::FILTER_PULLUP,
    duckdb::OptimizerType::EMPTY_RESULT_PULLUP,
    duckdb::OptimizerType::REGEX_RANGE,
    duckdb::OptimizerType::COMMON_SUBEXPRESSIONS,
    duckdb::OptimizerType::JOIN_ORDER,
    duckdb::OptimizerType::BUILD_SIDE_PROBE_SIDE,
    duckdb::OptimizerType::JOIN_FILTER_PUSHDOWN,
    duckdb::OptimizerType::DELIMINATOR,
    duckdb::OptimizerType::UNNEST_REWRITER,
    duckdb::OptimizerType::CTE_FILTER_PUSHER,
    duckdb::OptimizerType::MATERIALIZED_CTE,
    duckdb::OptimizerType::CTE_INLINING,
    duckdb::OptimizerType::SUM_REWRITER,
    duckdb::OptimizerType::COMMON_AGGREGATE,
    duckdb::OptimizerType::DUPLICATE_GROUPS,
    duckdb::OptimizerType::COMPRESSED_MATERIALIZATION,
    duckdb::OptimizerType::LATE_MATERIALIZATION,
    duckdb::OptimizerType::SAMPLING_PUSHDOWN,
    duckdb::OptimizerType::TOP_N,
    duckdb::OptimizerType::LIMIT_PUSHDOWN,
};

// Beyond this many expressions a statement is not looked at further.
constexpr std::size_t plain_expression_limit = 256;

// The prefixes of the engine's own catalog views, some of which join.
constexpr std::array<std::string_view, 4> catalog_view_prefixes{"duckdb_", "pragma_", "pg_", "sqlite_"};

// An allowlist, so a class not named here keeps every pass. Function calls, windows and subqueries
// have classes of their own and end in the default; aggregates are refused with them, since the
// parser delivers sum(a) as a function call.
bool plain_expression_class(duckdb::ExpressionClass kind)
{
    using duckdb::ExpressionClass;
    switch (kind) {
    case ExpressionClass::CAST:
    case ExpressionClass::COLUMN_REF:
    case ExpressionClass::COMPARISON:
    case ExpressionClass::CONJUNCTION:
    case ExpressionClass::CONSTANT:
    case ExpressionClass::OPERATOR:
    case ExpressionClass::STAR:
    case ExpressionClass::BETWEEN: return true;
    default: return false;
    }
}

bool one_plain_table(const duckdb::TableRef* from)
{
    if (from == nullptr || from->type != duckdb::TableReferenceType::BASE_TABLE || from->sample) {
        return false;
    }
    const auto& table = from->Cast<duckdb::BaseTableRef>();
    // A qualified name can reach a view outside the session's own tables, such as
    // information_schema.tables, whose body may join.
    if (!table.catalog_name.empty() || !table.schema_name.empty()) {
        return false;
    }
    return !names_engine_catalog_view(table.table_name);
}

} // namespace

// The prefix alone decides: a session table called pg_orders matches too, and its queries merely
// keep every pass.
bool names_engine_catalog_view(std::string_view name)
{
    for (const auto prefix : catalog_view_prefixes) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

bool reads_one_table_through_plain_filters(const duckdb::SQLStatement& statement)
{
    if (statement.type != duckdb::StatementType::SELECT_STATEMENT) {
        return false;
    }
    const auto& node = statement.Cast<duckdb::SelectStatement>().node;
    // ORDER BY, LIMIT and DISTINCT are held as modifiers; a set operation is a node of another
    // type.
    if (!node || node->type != duckdb::QueryNodeType::SELECT_NODE || !node->modifiers.empty() ||
        !node->cte_map.map.empty()) {
        return false;
    }
    const auto& select = node->Cast<duckdb::SelectNode>();
    // GROUP BY ALL leaves the group lists empty and shows only in the aggregate handling.
    if (!one_plain_table(select.from_table.get()) || !select.groups.group_expressions.empty() ||
        !select.groups.grouping_sets.empty() || select.having || select.qualify || select.sample ||
        select.aggregate_handling != duckdb::AggregateHandling::STANDARD_HANDLING) {
        return false;
    }
    std::vector<const duckdb::ParsedExpression*> pending;
    for (const auto& item : select.select_list) {
        pending.push_back(item.get());
    }
    // Null when the statement has no WHERE; the loop skips it uncounted.
    pending.push_back(select.where_clause.get());
    std::size_t seen = 0;
    while (!pending.empty()) {
        const auto* expression = pending.back();
        pending.pop_back();
        if (expression == nullptr) {
            continue;
        }
        // For SELECT a FROM t WHERE b = 1 the count reaches 4: the comparison, its two sides and
        // a. The 256th expression is still accepted, the 257th ends the walk.
        if (++seen > plain_expression_limit || !plain_expression_class(expression->GetExpressionClass())) {
            return false;
        }
        duckdb::ParsedExpressionIterator::EnumerateChildren(
            *expression, [&pending](const duckdb::ParsedExpression& child) { pending.push_back(&child); });
    }
    return true;
}

// The statement is read only during construction, so the caller may move it into the engine while
// the scope lasts.
optimizer_pass_scope::optimizer_pass_scope(duckdb::ClientContext& context, const duckdb::SQLStatement* statement)
    : context_(context)
{
    auto& disabled = duckdb::DBConfig::GetConfig(context_).options.disabled_optimizers;
    // Copied before the insert: a pass that was disabled already stays disabled afterwards, which
    // erasing the list again would not ensure.
    before_ = disabled;
    if (statement != nullptr && reads_one_table_through_plain_filters(*statement)) {
        disabled.insert(plain_query_skips.begin(), plain_query_skips.end());
    }
}

optimizer_pass_scope::~optimizer_pass_scope()
{
    // Replaces the whole set, so a change made to it during the scope is dropped.
    duckdb::DBConfig::GetConfig(context_).options.disabled_optimizers = std::move(before_);
}

} // namespace query_engine
