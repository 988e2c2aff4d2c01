/*
 * Recognises a parsed SELECT that filters one column by literals, and answers it by driving the
 * scan directly. Recognition walks the statement in the order limit, filter, select list, filling
 * one point_query on the way; the first step that meets something unexpected returns false and the
 * half-filled query is dropped. Answering turns the point_query into the scan's column list,
 * projection and pushed filters, then copies chunks into one builder per result column. A null
 * answer is not an error: the caller then has to run the statement through the engine. The helpers
 * share no state except a process-wide count of answers.
 */
#include "query_engine/point/direct_point_query.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/out_of_memory.hpp"
#include "duckdb/common/allocator.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/parser/expression/between_expression.hpp"
#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/expression/comparison_expression.hpp"
#include "duckdb/parser/expression/conjunction_expression.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/operator_expression.hpp"
#include "duckdb/parser/expression/star_expression.hpp"
#include "duckdb/parser/query_node/select_node.hpp"
#include "duckdb/parser/result_modifier.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/basetableref.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "duckdb/planner/filter/in_filter.hpp"
#include "duckdb/planner/table_filter.hpp"
#include "query_engine/point/point_query_rules.hpp"
#include "query_engine/results/result_columns.hpp"
#include "query_engine/results/result_conversion.hpp"
#include "query_engine/scan/scan_records.hpp"
#include "query_engine/scan/scan_source.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/messages.hpp"
#include "query_engine/session/optimizer_passes.hpp"

namespace query_engine {

namespace {

// Relaxed ordering is enough, as the count guards no other data.
std::atomic<std::int64_t> answered{0};

// Also the mark by which answer_point_query knows an error that already carries the prefix.
constexpr const char* failed = "morvenic pg dialect query failed: ";

} // namespace

namespace point_query_rules {

// Whether the engine hands the column's rows to the result exactly as the
// scan makes them, through a builder that reads its vectors, and the
// engine's pushed equality on it is the scan's plain comparison.
bool plain_column(const scan_source& source, int c)
{
    // The existence test stands first, so the other questions are put only to a column the source
    // has.
    if (!source.has_column(c) || source.column_is_list(c) || source.column_is_opaque(c) || source.column_is_binary(c) ||
        source.column_is_video(c) || source.column_is_link(c)) {
        return false;
    }
    const auto type = source.column_engine_type(c);
    // The builder is made only to see whether the type has one, and is dropped at once.
    return !type.IsJSONType() && make_vector_column_builder(type) != nullptr;
}

// Wider than plain_column: it also admits lists and JSON, which may be shown but not filtered on.
bool shown_column(const scan_source& source, int c)
{
    if (plain_column(source, c)) {
        return true;
    }
    if (!source.has_column(c) || source.column_is_opaque(c) || source.column_is_binary(c) ||
        source.column_is_video(c) || source.column_is_link(c)) {
        return false;
    }
    // Lists and JSON go to the result through the projection untouched, as
    // the scan fills them: the engine converts nothing on the way.
    auto type = source.column_engine_type(c);
    if (type.IsJSONType()) {
        // JSON is an alias over a text type, so the id underneath must still be VARCHAR.
        return type.id() == duckdb::LogicalTypeId::VARCHAR;
    }
    if (type.id() != duckdb::LogicalTypeId::LIST) {
        return false;
    }
    // The innermost element type decides: FLOAT[][] is unwrapped twice and judged as FLOAT, while
    // a list of JSON is refused.
    while (type.id() == duckdb::LogicalTypeId::LIST) {
        type = duckdb::ListType::GetChildType(type);
    }
    return !type.IsJSONType() && make_vector_column_builder(type) != nullptr;
}

// The literal as a value of the column's engine type, when comparing them is
// comparing values of one kind: an integer literal that fits an integer
// column, a text with a text. (The parser makes TRUE and FALSE casts of
// texts, which the engine answers.)
std::optional<duckdb::Value> literal_of_column_type(const duckdb::Value& literal, const duckdb::LogicalType& type)
{
    using id = duckdb::LogicalTypeId;
    // A comparison with NULL is never true, so it cannot become a plain pushed value.
    if (literal.IsNull()) {
        return std::nullopt;
    }
    const auto& kind = literal.type();
    // IsIntegral also covers the 128-bit types, which are therefore excluded by name.
    if (type.IsIntegral() && type.id() != id::HUGEINT && type.id() != id::UHUGEINT) {
        if (!kind.IsIntegral()) {
            return std::nullopt;
        }
        duckdb::Value cast;
        std::string error;
        // The try form reports a misfit instead of throwing: 5 becomes a TINYINT 5, but 300 does
        // not fit a TINYINT and leaves the statement to the engine.
        if (!literal.DefaultTryCastAs(type, cast, &error, true)) {
            return std::nullopt;
        }
        return cast;
    }
    // JSON shares the VARCHAR id, so both sides are checked for the alias as well.
    if (type.id() == id::VARCHAR && !type.IsJSONType() && kind.id() == id::VARCHAR && !kind.IsJSONType()) {
        return literal;
    }
    return std::nullopt;
}

// Appends one comparison, read with the column on the left, or returns false and leaves the query
// untouched.
bool add_comparison(point_query& query, duckdb::ExpressionType comparison, const duckdb::Value& literal,
                    const duckdb::LogicalType& type)
{
    using kind = duckdb::ExpressionType;
    // Other comparisons, such as <> or IS DISTINCT FROM, are refused here, which lets callers pass
    // on whatever kind they found.
    if (comparison != kind::COMPARE_EQUAL && comparison != kind::COMPARE_LESSTHAN &&
        comparison != kind::COMPARE_LESSTHANOREQUALTO && comparison != kind::COMPARE_GREATERTHAN &&
        comparison != kind::COMPARE_GREATERTHANOREQUALTO) {
        return false;
    }
    // A query holds either comparisons or IN literals, never both. With four comparisons stored, a
    // fifth is refused.
    if (!query.one_of.empty() || query.comparisons.size() >= most_point_comparisons) {
        return false;
    }
    auto value = literal_of_column_type(literal, type);
    if (!value) {
        return false;
    }
    query.comparisons.push_back({comparison, std::move(*value)});
    return true;
}

// The counterpart of add_comparison for IN lists. Literals are stored as written, so duplicates
// count towards the 64 allowed and the 65th entry is refused even if it repeats an earlier one.
bool add_one_of(point_query& query, const duckdb::Value& literal, const duckdb::LogicalType& type)
{
    if (!query.comparisons.empty() || query.one_of.size() >= most_point_literals) {
        return false;
    }
    auto value = literal_of_column_type(literal, type);
    if (!value) {
        return false;
    }
    query.one_of.push_back(std::move(*value));
    return true;
}

// Mirrors a comparison whose literal stands on the left: 5 < a becomes a > 5. Equality is its own
// mirror, and kinds not listed pass through for add_comparison to judge.
duckdb::ExpressionType flipped(duckdb::ExpressionType comparison)
{
    using kind = duckdb::ExpressionType;
    switch (comparison) {
    case kind::COMPARE_LESSTHAN: return kind::COMPARE_GREATERTHAN;
    case kind::COMPARE_LESSTHANOREQUALTO: return kind::COMPARE_GREATERTHANOREQUALTO;
    case kind::COMPARE_GREATERTHAN: return kind::COMPARE_LESSTHAN;
    case kind::COMPARE_GREATERTHANOREQUALTO: return kind::COMPARE_LESSTHANOREQUALTO;
    default: return comparison;
    }
}

// Whether two of the names differ in case only: the engine's binder, which
// ignores case, may then read another column than the one named. The folded
// names are sorted and neighbours compared: one allocation for the list (the
// short names fold in place), where a set allocated a node per name.
bool names_alike(const std::vector<std::string>& names)
{
    // Folding works on a copy, because the caller's names must keep their case for exact matching.
    std::vector<std::string> folded(names);
    for (auto& name : folded) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    std::sort(folded.begin(), folded.end());
    // After sorting, "Id" and "id" are equal neighbours, so one pass finds them.
    return std::adjacent_find(folded.begin(), folded.end()) != folded.end();
}

// The position of a name in this list is its source column number; column_named and the expansion
// of * rely on that.
std::vector<std::string> column_names(const scan_source& source)
{
    std::vector<std::string> names;
    // Clamping at 0 keeps a negative count from turning into a huge unsigned size.
    names.reserve(static_cast<std::size_t>(std::max(source.column_count(), 0)));
    for (int c = 0; c < source.column_count(); ++c) {
        names.push_back(source.column_name(c));
    }
    return names;
}

// Matches byte for byte and returns the first hit, or -1 when there is none.
int column_named(const std::string& name, const std::vector<std::string>& names)
{
    const auto at = std::find(names.begin(), names.end(), name);
    return at == names.end() ? -1 : static_cast<int>(at - names.begin());
}

} // namespace point_query_rules

namespace {

using point_query_rules::column_named;
using point_query_rules::column_names;
using point_query_rules::literal_of_column_type;
using point_query_rules::names_alike;
using point_query_rules::plain_column;
using point_query_rules::shown_column;

// The column an unqualified, unaliased reference names byte for byte; -1
// when it is anything else.
int named_column(const duckdb::ParsedExpression& expression, const std::vector<std::string>& names)
{
    if (expression.GetExpressionClass() != duckdb::ExpressionClass::COLUMN_REF || !expression.alias.empty()) {
        return -1;
    }
    const auto& reference = expression.Cast<duckdb::ColumnRefExpression>();
    // A dotted reference arrives as several parts, so more than one part means a qualified name.
    if (reference.column_names.size() != 1) {
        return -1;
    }
    return column_named(reference.column_names.front(), names);
}

// Whether the statement reads the view itself, by its undotted name.
bool reads_the_view(const duckdb::TableRef* from, const std::string& view_name)
{
    if (from == nullptr || from->type != duckdb::TableReferenceType::BASE_TABLE || from->sample ||
        !from->alias.empty() || !from->column_name_alias.empty()) {
        return false;
    }
    const auto& table = from->Cast<duckdb::BaseTableRef>();
    // The name must match in case too: FROM Data does not match a view called data and goes to the
    // engine.
    return table.catalog_name.empty() && table.schema_name.empty() && !table.at_clause &&
           table.table_name == view_name && !names_engine_catalog_view(view_name);
}

// The LIMIT of the node's modifiers when they are at most one plain LIMIT
// of a constant; nullopt in `limit` without one. False for any other
// modifier.
bool plain_limit(const duckdb::SelectNode& node, std::optional<std::int64_t>& limit)
{
    if (node.modifiers.empty()) {
        return true;
    }
    // DISTINCT, ORDER BY and a percentage LIMIT are modifiers as well, so this one test turns them
    // all away.
    if (node.modifiers.size() != 1 || node.modifiers.front()->type != duckdb::ResultModifierType::LIMIT_MODIFIER) {
        return false;
    }
    const auto& modifier = node.modifiers.front()->Cast<duckdb::LimitModifier>();
    // A modifier without a limit is a bare OFFSET.
    if (modifier.offset || !modifier.limit ||
        modifier.limit->GetExpressionClass() != duckdb::ExpressionClass::CONSTANT) {
        return false;
    }
    const auto& value = modifier.limit->Cast<duckdb::ConstantExpression>().value;
    if (value.IsNull() || !value.type().IsIntegral()) {
        return false;
    }
    duckdb::Value count;
    std::string error;
    // A count beyond the 64-bit range fails the cast and is refused rather than clamped.
    if (!value.DefaultTryCastAs(duckdb::LogicalType::BIGINT, count, &error, true)) {
        return false;
    }
    const auto rows = count.GetValue<std::int64_t>();
    // LIMIT 0 is accepted; only negative counts are refused.
    if (rows < 0) {
        return false;
    }
    limit = rows;
    return true;
}

// Whether the expression names the filter column: the first column the
// filter names (`first` then), plain, and every later one the same.
bool filter_column_is(const duckdb::ParsedExpression& expression, const scan_source& source,
                      const std::vector<std::string>& names, point_query& query, bool& first)
{
    const int c = named_column(expression, names);
    // The flag is needed because filter_column starts at 0, which is also a real column number. In
    // a > 1 AND b < 5, a sets the column and b is then refused.
    if (c < 0 || !plain_column(source, c) || (!first && c != query.filter_column)) {
        return false;
    }
    query.filter_column = c;
    first = false;
    return true;
}

// The pointer leads into the expression, so it is valid only while the statement lives. Null means
// the expression is not a literal.
const duckdb::Value* constant_of(const duckdb::ParsedExpression& expression)
{
    if (expression.GetExpressionClass() != duckdb::ExpressionClass::CONSTANT) {
        return nullptr;
    }
    return &expression.Cast<duckdb::ConstantExpression>().value;
}

// One comparison of the filter column with a literal, either side.
bool plain_comparison(const duckdb::ParsedExpression& where, const scan_source& source,
                      const std::vector<std::string>& names, point_query& query, bool& first)
{
    if (where.GetExpressionClass() != duckdb::ExpressionClass::COMPARISON) {
        return false;
    }
    const auto& comparison = where.Cast<duckdb::ComparisonExpression>();
    auto kind = comparison.GetExpressionType();
    const auto* column = comparison.left.get();
    const auto* literal = constant_of(*comparison.right);
    // The right side is tried first. For 5 < a the literal is found on the left, so the sides swap
    // and the comparison is flipped. Two literals, as in 1 = 1, fail later because the left one
    // names no column.
    if (literal == nullptr) {
        literal = constant_of(*comparison.left);
        column = comparison.right.get();
        kind = point_query_rules::flipped(kind);
    }
    // The order matters: filter_column_is sets query.filter_column, and the type passed to
    // add_comparison is looked up from it.
    return literal != nullptr && filter_column_is(*column, source, names, query, first) &&
           point_query_rules::add_comparison(query, kind, *literal, source.column_engine_type(query.filter_column));
}

// The filter of the WHERE clause over one column: comparisons joined by AND
// (nested as the parser nests them, at most the most comparisons deep),
// BETWEEN, or IN.
bool plain_filter(const duckdb::ParsedExpression* where, const scan_source& source,
                  const std::vector<std::string>& names, point_query& query, bool& first)
{
    // Without a WHERE clause there is no filter column, so the statement is not a point query.
    if (where == nullptr) {
        return false;
    }
    switch (where->GetExpressionClass()) {
    case duckdb::ExpressionClass::COMPARISON: return plain_comparison(*where, source, names, query, first);
    case duckdb::ExpressionClass::CONJUNCTION: {
        if (where->GetExpressionType() != duckdb::ExpressionType::CONJUNCTION_AND) {
            return false;
        }
        const auto& children = where->Cast<duckdb::ConjunctionExpression>().children;
        // A long AND is turned away before its children are examined; add_comparison keeps the
        // same bound one by one.
        if (children.size() > most_point_comparisons) {
            return false;
        }
        for (const auto& child : children) {
            // A comparison each: an AND inside an AND the parser has not
            // flattened is the engine's.
            if (!plain_comparison(*child, source, names, query, first)) {
                return false;
            }
        }
        return true;
    }
    // Both ends are inclusive: a BETWEEN 3 AND 7 is stored as a >= 3 and a <= 7.
    case duckdb::ExpressionClass::BETWEEN: {
        const auto& between = where->Cast<duckdb::BetweenExpression>();
        const auto* lower = constant_of(*between.lower);
        const auto* upper = constant_of(*between.upper);
        // The column is settled before its type is read below.
        if (lower == nullptr || upper == nullptr || !filter_column_is(*between.input, source, names, query, first)) {
            return false;
        }
        const auto type = source.column_engine_type(query.filter_column);
        return point_query_rules::add_comparison(query, duckdb::ExpressionType::COMPARE_GREATERTHANOREQUALTO, *lower,
                                                 type) &&
               point_query_rules::add_comparison(query, duckdb::ExpressionType::COMPARE_LESSTHANOREQUALTO, *upper,
                                                 type);
    }
    case duckdb::ExpressionClass::OPERATOR: {
        // NOT IN and IS NULL share this expression class but have other types, and are refused.
        if (where->GetExpressionType() != duckdb::ExpressionType::COMPARE_IN) {
            return false;
        }
        const auto& children = where->Cast<duckdb::OperatorExpression>().children;
        // The first child is the tested column and the rest are the list, so fewer than two
        // children means there is no literal.
        if (children.size() < 2 || !filter_column_is(*children.front(), source, names, query, first)) {
            return false;
        }
        const auto type = source.column_engine_type(query.filter_column);
        for (std::size_t k = 1; k < children.size(); ++k) {
            const auto* literal = constant_of(*children[k]);
            if (literal == nullptr || !point_query_rules::add_one_of(query, *literal, type)) {
                return false;
            }
        }
        return true;
    }
    default: return false;
    }
}

// The result's columns as the select list names them, each a plain column.
bool plain_select_list(const duckdb::SelectNode& node, const scan_source& source, const std::vector<std::string>& names,
                       point_query& query)
{
    for (const auto& item : node.select_list) {
        if (item->GetExpressionClass() == duckdb::ExpressionClass::STAR) {
            const auto& star = item->Cast<duckdb::StarExpression>();
            // Every variation of * that drops, replaces, renames or selects columns by expression
            // is refused; only the bare star is expanded.
            if (!star.alias.empty() || !star.relation_name.empty() || !star.exclude_list.empty() ||
                !star.replace_list.empty() || !star.rename_list.empty() || star.expr || star.columns) {
                return false;
            }
            // The star stands for all source columns in source order, so SELECT a, * shows a
            // twice.
            for (int c = 0; c < static_cast<int>(names.size()); ++c) {
                query.columns.push_back(c);
            }
            continue;
        }
        const int c = named_column(*item, names);
        if (c < 0) {
            return false;
        }
        query.columns.push_back(c);
    }
    // Checked once the list is complete, so columns brought in by * meet the same test as named
    // ones. An empty list is refused too.
    return !query.columns.empty() &&
           std::all_of(query.columns.begin(), query.columns.end(), [&](int c) { return shown_column(source, c); });
}

// The literals of an IN list, each once: the filter tests membership.
duckdb::vector<duckdb::Value> distinct_literals(const std::vector<duckdb::Value>& literals)
{
    duckdb::vector<duckdb::Value> distinct;
    for (const auto& literal : literals) {
        // A linear search is enough, since add_one_of admits at most 64 literals. First
        // occurrences keep their order: 3, 7, 3 becomes 3, 7.
        if (std::none_of(distinct.begin(), distinct.end(),
                         [&](const duckdb::Value& seen) { return seen == literal; })) {
            distinct.push_back(literal);
        }
    }
    return distinct;
}

// Throws with the common prefix, and puts a general text in place of an empty message.
[[noreturn]] void throw_failed(const std::string& message)
{
    throw std::runtime_error(failed + (message.empty() ? std::string("the scan failed") : message));
}

} // namespace

// Each type tag is tested before the cast that depends on it, and the source's column names are
// collected only once the statement's outer shape fits.
std::optional<point_query> recognise_point_query(const duckdb::SQLStatement& statement, const scan_source& source,
                                                 const std::string& view_name)
{
    if (statement.type != duckdb::StatementType::SELECT_STATEMENT) {
        return std::nullopt;
    }
    const auto& select = statement.Cast<duckdb::SelectStatement>();
    // A UNION or other set operation has a different node type and ends here.
    if (!select.node || select.node->type != duckdb::QueryNodeType::SELECT_NODE) {
        return std::nullopt;
    }
    const auto& node = select.node->Cast<duckdb::SelectNode>();
    // Anything that would group, aggregate or further filter the rows is refused; DISTINCT and
    // ORDER BY are caught later, by plain_limit.
    if (!node.cte_map.map.empty() || node.having || node.qualify || node.sample ||
        !node.groups.group_expressions.empty() || !node.groups.grouping_sets.empty() ||
        node.aggregate_handling != duckdb::AggregateHandling::STANDARD_HANDLING ||
        !reads_the_view(node.from_table.get(), view_name)) {
        return std::nullopt;
    }
    point_query query;
    if (!plain_limit(node, query.limit)) {
        return std::nullopt;
    }
    const auto names = column_names(source);
    bool first = true;
    // names_alike copies and sorts all names, so it runs last, for statements that passed
    // everything else. It looks at the whole source: one pair such as "Id" and "id" refuses the
    // query even if it uses neither.
    if (!plain_filter(node.where_clause.get(), source, names, query, first) ||
        !plain_select_list(node, source, names, query) || names_alike(names)) {
        return std::nullopt;
    }
    return query;
}

// Runs the scan's own stages in the engine's order: bind, global state, local state, then repeated
// calls until the rows or the limit run out.
std::shared_ptr<materialized_columns> answer_point_query(duckdb::ClientContext& context, scan_source& source,
                                                         const point_query& query)
{
    try {
        auto bind = morvenic_scan_bind_source(source);
        // The scanned columns: the result's, each once, then the filter's
        // when the result does not show it; the scan then hands out the
        // result's alone, as it does for the engine.
        duckdb::vector<duckdb::column_t> scanned;
        // Gives the position of a source column in the scanned list, appending it on first use.
        // With a, b, c numbered 0, 1, 2, SELECT b, a, b with a filter on c gives scanned 1, 0, 2
        // and positions 0, 1, 0.
        const auto position_of = [&scanned](int c) {
            const auto column = static_cast<duckdb::column_t>(c);
            const auto at = std::find(scanned.begin(), scanned.end(), column);
            if (at != scanned.end()) {
                return static_cast<duckdb::idx_t>(at - scanned.begin());
            }
            scanned.push_back(column);
            return static_cast<duckdb::idx_t>(scanned.size() - 1);
        };
        std::vector<duckdb::idx_t> positions;
        for (const int c : query.columns) {
            positions.push_back(position_of(c));
        }
        // Taken before the filter column is looked up, so a longer list afterwards means the
        // filter column was added only for filtering.
        const auto shown = scanned.size();
        const auto filter_position = position_of(query.filter_column);
        duckdb::vector<duckdb::idx_t> projection;
        duckdb::vector<duckdb::LogicalType> emitted_types;
        for (duckdb::idx_t p = 0; p < shown; ++p) {
            // The projection stays empty when every scanned column is shown. In the example above
            // it is 0, 1, which leaves c out of the chunks.
            if (scanned.size() > shown) {
                projection.push_back(p);
            }
            emitted_types.push_back(bind->column_types.at(scanned[p]));
        }
        duckdb::TableFilterSet filters;
        // Filters are keyed by position in the scanned list, not by source column number. Several
        // pushed to the same position are joined by AND, which makes a range out of two
        // comparisons.
        for (const auto& comparison : query.comparisons) {
            filters.PushFilter(duckdb::ColumnIndex(filter_position),
                               duckdb::make_uniq<duckdb::ConstantFilter>(comparison.comparison, comparison.value));
        }
        if (!query.one_of.empty()) {
            filters.PushFilter(duckdb::ColumnIndex(filter_position),
                               duckdb::make_uniq<duckdb::InFilter>(distinct_literals(query.one_of)));
        }
        // The input points at the filter set, so filters has to outlive the scan's initialisation.
        duckdb::TableFunctionInitInput input(bind.get(), scanned, projection, &filters);
        // Made before the global state and kept as a named local, so it lasts through the whole
        // read.
        const query_threads threads(*context.db);
        auto global = morvenic_scan_init_global(context, input);
        // Decided before the first chunk is read, so the engine can still run the statement from
        // the start.
        if (global->MaxThreads() > 1) {
            return nullptr;
        }
        auto local = morvenic_scan_local_state_for(context, input, global.get());

        std::vector<std::string> names;
        std::vector<duckdb::LogicalType> types;
        std::vector<std::unique_ptr<result_column_builder>> builders;
        // One builder per result column, so a repeated column gets two. Types are looked up here
        // by source column number, unlike emitted_types, which follows the scanned positions.
        for (const int c : query.columns) {
            names.push_back(source.column_name(c));
            types.push_back(bind->column_types.at(static_cast<std::size_t>(c)));
            builders.push_back(make_result_column_builder(types.back()));
        }
        auto out = columns_without_rows(names, types);
        duckdb::DataChunk chunk;
        // The chunk has one vector per distinct shown column, which can be fewer than the result
        // has columns.
        chunk.Initialize(duckdb::Allocator::Get(context), emitted_types);
        duckdb::TableFunctionInput call(bind.get(), local.get(), global.get());
        // Without a LIMIT the count starts at the largest value, so in practice only an empty
        // chunk ends the loop. With LIMIT 0 the loop is never entered.
        auto left = query.limit.value_or(std::numeric_limits<std::int64_t>::max());
        while (left > 0) {
            // The chunk is reused, so it is emptied before each call; a size of 0 afterwards then
            // means the scan produced nothing.
            chunk.Reset();
            morvenic_scan_function(context, call, chunk);
            if (chunk.size() == 0) {
                // An interrupted scan also yields an empty chunk; without this test a partial
                // result would pass for a complete one.
                if (interrupt_requested()) {
                    throw_failed("the query was interrupted");
                }
                break;
            }
            // The last chunk is cut to the limit: with LIMIT 3000 and chunks of 2048 rows, 2048
            // are taken and then 952.
            const auto rows = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), left);
            for (std::size_t r = 0; r < builders.size(); ++r) {
                // positions maps the result column to its vector in the chunk, so repeated columns
                // read the same one.
                builders[r]->append(chunk.data[positions[r]], static_cast<duckdb::idx_t>(rows));
            }
            out->row_count += rows;
            left -= rows;
        }
        finish_result_columns(*out, builders);
        // Counted only once the result is finished, so failures and the null return above add
        // nothing.
        answered.fetch_add(1, std::memory_order_relaxed);
        return out;
    } catch (const duckdb::Exception& e) {
        // duckdb::Exception derives from std::runtime_error, so its handler has to come before
        // that one. ErrorData recovers the plain message from the exception's encoded text.
        const duckdb::ErrorData error(e);
        // Running out of memory keeps a type of its own, so callers can tell it from a failed
        // query.
        if (error.Type() == duckdb::ExceptionType::OUT_OF_MEMORY) {
            throw base::out_of_memory(failed + error.RawMessage());
        }
        throw_failed(error.RawMessage());
    } catch (const std::bad_alloc&) {
        // Passed on unchanged, as the general handler below would turn it into a runtime_error.
        throw;
    } catch (const base::out_of_memory&) {
        throw;
    } catch (const std::runtime_error& e) {
        // The interrupt error thrown in the loop already has the prefix and goes on as it is;
        // adding it again would double it.
        if (std::string_view(e.what()).starts_with(failed)) {
            throw;
        }
        throw_failed(e.what());
    } catch (const std::exception& e) {
        throw_failed(e.what());
    }
}

// A snapshot: answers being finished on other threads may not be included yet.
std::int64_t direct_point_answers() noexcept
{
    return answered.load(std::memory_order_relaxed);
}

} // namespace query_engine
