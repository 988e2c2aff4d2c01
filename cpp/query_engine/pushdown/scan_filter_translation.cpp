#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "duckdb/planner/filter/dynamic_filter.hpp"
#include "duckdb/planner/filter/in_filter.hpp"
#include "duckdb/planner/filter/optional_filter.hpp"
#include "duckdb/planner/table_filter.hpp"
#include "morvenic/column/column.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "query_core/index_holder.hpp"
#include "query_core/search_requests.hpp"
#include "query_engine/pushdown/scan_block_bounds.hpp"
#include "query_engine/pushdown/scan_datafile_skips.hpp"
#include "query_engine/pushdown/scan_filter_pushdown.hpp"
#include "query_engine/pushdown/string_list_match.hpp"
#include "query_engine/pushdown/text_pattern_match.hpp"
#include "query_engine/scan/scan_records.hpp"

namespace query_engine {

namespace {

using row_sets = std::vector<icm::roaring>;
using query_core::relational_operator;

// Column ids from 2^31 up are the engine's virtual columns (row id and the
// like): no source column stands behind them.
constexpr duckdb::column_t first_virtual_column = duckdb::column_t{1} << 31;

// The column one pushed filter tests: `position` is the filter's key, a
// position in the projected ids; `column` the source column there.
struct filter_target {
    scan_source& source;
    const morvenic_scan_bind_data& bind;
    std::int32_t position;
    duckdb::column_t column;
};

template <typename T>
const T& checked_at(const std::vector<T>& list, std::size_t i)
{
    if (i >= list.size()) {
        throw duckdb::InternalException("Attempted to access index %llu within vector of size %llu",
                                        static_cast<unsigned long long>(i),
                                        static_cast<unsigned long long>(list.size()));
    }
    return list[i];
}

// A holder's answer to "can you run this search?". The holders of one kind
// of index refuse the questions of the other kind by throwing (a numeric
// index asked for whole-text matches, a text index asked for value
// lookups); either way the index cannot answer and the scan does the work.
template <typename Question>
bool holder_accepts(Question&& question)
{
    try {
        return question();
    } catch (const std::exception&) {
        return false;
    }
}

template <typename Info>
scan_index_search index_search(std::shared_ptr<query_core::index_holder> index, Info info)
{
    return [index = std::move(index), info = std::move(info)]() {
        return index->run_query(info).then(
            [](icm::vector<icm::roaring> sets) {
                return row_sets(std::make_move_iterator(sets.begin()), std::make_move_iterator(sets.end()));
            },
            async::targets::here());
    };
}

std::optional<relational_operator> index_operator(duckdb::ExpressionType comparison)
{
    switch (comparison) {
    case duckdb::ExpressionType::COMPARE_EQUAL: return relational_operator::equal;
    case duckdb::ExpressionType::COMPARE_LESSTHAN: return relational_operator::less;
    case duckdb::ExpressionType::COMPARE_LESSTHANOREQUALTO: return relational_operator::less_or_equal;
    case duckdb::ExpressionType::COMPARE_GREATERTHAN: return relational_operator::greater;
    case duckdb::ExpressionType::COMPARE_GREATERTHANOREQUALTO: return relational_operator::greater_or_equal;
    default: return std::nullopt;
    }
}

std::optional<scan_index_search> text_lookup(const std::shared_ptr<query_core::index_holder>& index,
                                             const std::string& column, std::vector<std::string> texts)
{
    // A whole-text index keeps no entry for the empty text, so it would find
    // none of the rows holding ''; the string-list match finds them.
    for (const auto& text : texts) {
        if (text.empty()) {
            return std::nullopt;
        }
    }
    query_core::text_search_info info;
    info.column_name = column;
    info.mode = query_core::text_search_info::whole_value_mode;
    // One group: a row matches when it holds any of the texts.
    info.query_texts.push_back(std::move(texts));
    if (!holder_accepts([&] { return index->supports_text_search(info); })) {
        return std::nullopt;
    }
    return index_search(index, std::move(info));
}

std::optional<scan_index_search> value_lookup(const std::shared_ptr<query_core::index_holder>& index,
                                              const std::string& column, relational_operator op,
                                              icm::vector<nd::array> values)
{
    if (!holder_accepts([&] { return index->supports_inverted_search(); })) {
        return std::nullopt;
    }
    query_core::inverted_index_search_info info;
    info.column_name = column;
    info.op = op;
    // One value list: a row matches when it satisfies the operator with any
    // of the values.
    info.values.push_back(nd::impl::make_dynamic_array(std::move(values)));
    return index_search(index, std::move(info));
}

std::string text_of(const nd::array& value)
{
    const auto bytes = value.data();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_float_column(const filter_target& target)
{
    const auto type = checked_at(target.bind.column_types, target.column).id();
    return type == duckdb::LogicalTypeId::FLOAT || type == duckdb::LogicalTypeId::DOUBLE;
}

// Step one: the column's index answers the filter.
std::optional<scan_index_search> index_task(const duckdb::TableFilter& filter, const filter_target& target)
{
    if (target.column >= first_virtual_column) {
        return std::nullopt;
    }
    const auto column = target.source.column(static_cast<int>(target.column));
    auto index = column->index_holder();
    if (!index) {
        return std::nullopt;
    }
    const std::string& name = column->name();
    if (filter.filter_type == duckdb::TableFilterType::IN_FILTER) {
        const auto& in = filter.Cast<duckdb::InFilter>();
        icm::vector<nd::array> values;
        std::vector<std::string> texts;
        for (const auto& v : in.values) {
            auto value = index_search_value(v);
            if (!value) {
                return std::nullopt;
            }
            if (value->dtype() == nd::dtype::str) {
                texts.push_back(text_of(*value));
            }
            values.push_back(std::move(*value));
        }
        if (values.empty()) {
            return std::nullopt;
        }
        if (texts.size() == values.size()) {
            return text_lookup(index, name, std::move(texts));
        }
        if (!texts.empty()) {
            return std::nullopt;
        }
        return value_lookup(index, name, relational_operator::equal, std::move(values));
    }
    if (filter.filter_type != duckdb::TableFilterType::CONSTANT_COMPARISON) {
        return std::nullopt;
    }
    const auto& comparison = filter.Cast<duckdb::ConstantFilter>();
    auto value = index_search_value(comparison.constant);
    if (!value) {
        return std::nullopt;
    }
    if (value->dtype() == nd::dtype::str) {
        if (comparison.comparison_type != duckdb::ExpressionType::COMPARE_EQUAL) {
            return std::nullopt;
        }
        return text_lookup(index, name, {text_of(*value)});
    }
    const auto op = index_operator(comparison.comparison_type);
    if (!op) {
        return std::nullopt;
    }
    // The engine ranks NaN above every number, so a NaN row passes a greater
    // comparison; an index keeps no key for NaN and would miss it.
    if ((*op == relational_operator::greater || *op == relational_operator::greater_or_equal) &&
        is_float_column(target)) {
        return std::nullopt;
    }
    icm::vector<nd::array> values;
    values.push_back(std::move(*value));
    return value_lookup(index, name, *op, std::move(values));
}

bool is_plain_text(const duckdb::Value& value)
{
    return !value.IsNull() && value.type().id() == duckdb::LogicalTypeId::VARCHAR;
}

// Step two: the scan matches the column's stored strings once.
std::optional<scan_index_search> string_list_task(const duckdb::TableFilter& filter, const filter_target& target,
                                                  morvenic_scan_global_state& state)
{
    if (target.column >= first_virtual_column) {
        return std::nullopt;
    }
    auto& source = target.source;
    const int c = static_cast<int>(target.column);
    if (!is_matchable_text_column(source, c)) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    if (filter.filter_type == duckdb::TableFilterType::IN_FILTER) {
        for (const auto& v : filter.Cast<duckdb::InFilter>().values) {
            if (!is_plain_text(v)) {
                return std::nullopt;
            }
            texts.push_back(duckdb::StringValue::Get(v));
        }
    } else if (filter.filter_type == duckdb::TableFilterType::CONSTANT_COMPARISON) {
        const auto& comparison = filter.Cast<duckdb::ConstantFilter>();
        if (comparison.comparison_type != duckdb::ExpressionType::COMPARE_EQUAL ||
            !is_plain_text(comparison.constant)) {
            return std::nullopt;
        }
        texts.push_back(duckdb::StringValue::Get(comparison.constant));
    }
    if (texts.empty()) {
        return std::nullopt;
    }
    auto sink = std::make_shared<read_rows_sink>();
    state.read_columns.emplace_back(target.column, sink);
    // One text is compared with the byte kernels, block by block; a list
    // is looked up row by row in a set of its texts.
    if (texts.size() == 1) {
        if (auto exact = text_pattern::exact(texts.front())) {
            return scan_index_search(
                match_text_pattern(source.column(c), source.row_count(), std::move(*exact), std::move(sink)));
        }
    }
    return scan_index_search(
        match_string_list(source.column(c), source.row_count(), std::move(texts), std::move(sink)));
}

struct translation {
    morvenic_scan_global_state& state;
    duckdb::vector<duckdb::unique_ptr<duckdb::Expression>> residual;

    // A filter the scan must apply (`required`) is searched for or becomes
    // part of the residual filter. An optional one (1.4.1 wraps a non-dense
    // IN and the top-n pass's dynamic bound so) is still applied by the
    // engine above the scan: searching for it only saves rows, and when no
    // search answers it, it is left to the engine.
    void add(const duckdb::TableFilter& filter, const filter_target& target, bool required)
    {
        switch (filter.filter_type) {
        case duckdb::TableFilterType::OPTIONAL_FILTER: {
            const auto& child = filter.Cast<duckdb::OptionalFilter>().child_filter;
            if (child) {
                add(*child, target, false);
            }
            return;
        }
        case duckdb::TableFilterType::DYNAMIC_FILTER: add_dynamic(filter.Cast<duckdb::DynamicFilter>(), target); return;
        case duckdb::TableFilterType::CONJUNCTION_AND:
            // 1.4.1 hands over a range and a dense integer IN as one AND of
            // comparisons: each part is searched for on its own, and the
            // searches' row sets are intersected.
            for (const auto& child : filter.Cast<duckdb::ConjunctionAndFilter>().child_filters) {
                add(*child, target, required);
            }
            return;
        default: break;
        }
        auto task = index_task(filter, target);
        if (!task) {
            task = string_list_task(filter, target, state);
        }
        if (task) {
            state.index_searches.push_back(std::move(*task));
            return;
        }
        if (!required) {
            return;
        }
        const auto& type = checked_at(target.bind.column_types, target.column);
        duckdb::BoundReferenceExpression reference(type, static_cast<duckdb::storage_t>(target.position));
        residual.push_back(filter.ToExpression(reference));
        state.filter_positions.insert(target.position);
    }

    // The top-n pass's bound is tested by the scan on the column's values
    // when the column is a stored plain number; other bounds are left to
    // the engine.
    void add_dynamic(const duckdb::DynamicFilter& filter, const filter_target& target)
    {
        if (!filter.filter_data || target.column >= first_virtual_column ||
            !target.source.has_column(static_cast<int>(target.column)) ||
            !target.source.column_needs_fetch(static_cast<int>(target.column))) {
            return;
        }
        const auto& type = checked_at(target.bind.column_types, target.column);
        scan_value_filter probe;
        // Any constant of the type tells whether a value filter tests it.
        if (!type.IsNumeric() || !make_value_filter(0, type, duckdb::ExpressionType::COMPARE_EQUAL,
                                                    duckdb::Value::Numeric(type, 0), probe)) {
            return;
        }
        state.dynamic_bounds.push_back({static_cast<duckdb::idx_t>(target.position), type, filter.filter_data});
        state.filter_positions.insert(target.position);
    }
};

using row_runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The rows of a numeric column the filter may keep by the bounds of its
// blocks' values (computed the first time and kept with its datafiles);
// none when its rows have no such bounds.
std::optional<row_runs> rows_kept_by_block_bounds(const duckdb::TableFilter& filter, const duckdb::LogicalType& type,
                                                  heimdall::column_view& view)
{
    auto* stored = dynamic_cast<morvenic::column_view*>(&view);
    if (stored == nullptr) {
        return std::nullopt;
    }
    const auto bounds = stored->stored_value_bounds();
    if (!bounds || !bounds_serve_type(bounds->dtype, type)) {
        return std::nullopt;
    }
    return kept_rows_by_bounds(filter, type, *bounds);
}

// The blocks the pushed filters leave to read, by the stored bounds of the
// filtered integer columns' datafiles and the bounds of the blocks of the
// filtered numeric columns' rows. Only for a scan that reads the source in
// row order: index searches and orders choose rows of their own.
void plan_datafile_skips(morvenic_scan_global_state& state, const morvenic_scan_bind_data& bind_data,
                         const duckdb::TableFunctionInitInput& input)
{
    if (!input.filters || !state.index_searches.empty() || bind_data.similarity_order || bind_data.column_order) {
        return;
    }
    std::optional<row_runs> kept;
    for (const auto& [key, filter] : input.filters->filters) {
        const auto column = checked_at(state.column_ids, key);
        if (column >= first_virtual_column || !bind_data.source->has_column(static_cast<int>(column))) {
            continue;
        }
        const auto& type = checked_at(bind_data.column_types, column);
        if (type.IsNumeric()) {
            std::optional<row_runs> rows;
            try {
                rows = rows_kept_by_block_bounds(*filter, type, *bind_data.source->column(static_cast<int>(column)));
            } catch (const std::bad_weak_ptr&) {
                continue;
            }
            if (rows) {
                kept = kept ? intersect_rows(*kept, *rows) : std::move(*rows);
            }
        }
        if (!type.IsIntegral() || type.id() == duckdb::LogicalTypeId::HUGEINT ||
            type.id() == duckdb::LogicalTypeId::UHUGEINT) {
            continue;
        }
        std::optional<std::vector<stored_value_range>> ranges;
        try {
            ranges = stored_value_ranges(*bind_data.source->column(static_cast<int>(column)));
        } catch (const std::bad_weak_ptr&) {
            continue;
        }
        if (!ranges) {
            continue;
        }
        auto rows = kept_rows(*filter, type, *ranges);
        kept = kept ? intersect_rows(*kept, rows) : std::move(rows);
    }
    if (!kept) {
        return;
    }
    auto blocks = kept_block_runs(*kept, scan_block_rows);
    if (!blocks) {
        return;
    }
    std::int64_t before = 0;
    for (const auto& [first, end] : *blocks) {
        state.blocks_before.push_back(before);
        // The last run reaches past any scan's end; its count is not needed.
        before = end - first > std::numeric_limits<std::int64_t>::max() - before ? before : before + (end - first);
    }
    state.kept_blocks = std::move(blocks);
}

} // namespace

bool is_matchable_text_column(const scan_source& source, int c)
{
    // Rows not yet committed are not in the column the match reads.
    if (source.pending_row_count() != 0) {
        return false;
    }
    const auto type = source.column_engine_type(c);
    if (type.id() != duckdb::LogicalTypeId::VARCHAR || type.IsJSONType()) {
        return false;
    }
    return !(source.column_is_opaque(c) || source.column_is_binary(c) || source.column_is_video(c) ||
             source.column_is_link(c) || source.column_is_list(c));
}

std::optional<nd::array> index_search_value(const duckdb::Value& value)
{
    if (value.IsNull()) {
        return std::nullopt;
    }
    switch (value.type().id()) {
    case duckdb::LogicalTypeId::BOOLEAN: return nd::array(value.GetValue<bool>());
    case duckdb::LogicalTypeId::TINYINT: return nd::array(value.GetValue<std::int8_t>());
    case duckdb::LogicalTypeId::SMALLINT: return nd::array(value.GetValue<std::int16_t>());
    case duckdb::LogicalTypeId::INTEGER: return nd::array(value.GetValue<std::int32_t>());
    case duckdb::LogicalTypeId::BIGINT: return nd::array(value.GetValue<std::int64_t>());
    case duckdb::LogicalTypeId::UTINYINT: return nd::array(value.GetValue<std::uint8_t>());
    case duckdb::LogicalTypeId::USMALLINT: return nd::array(value.GetValue<std::uint16_t>());
    case duckdb::LogicalTypeId::UINTEGER: return nd::array(value.GetValue<std::uint32_t>());
    case duckdb::LogicalTypeId::UBIGINT: return nd::array(value.GetValue<std::uint64_t>());
    case duckdb::LogicalTypeId::FLOAT: {
        // NaN sorts above every number in the engine and matches no key of an
        // index: the scan compares it itself.
        const float f = value.GetValue<float>();
        return std::isnan(f) ? std::nullopt : std::optional<nd::array>(nd::array(f));
    }
    case duckdb::LogicalTypeId::DOUBLE: {
        const double d = value.GetValue<double>();
        return std::isnan(d) ? std::nullopt : std::optional<nd::array>(nd::array(d));
    }
    case duckdb::LogicalTypeId::VARCHAR:
        if (value.type().IsJSONType()) {
            return std::nullopt;
        }
        return nd::make_string_array(duckdb::StringValue::Get(value));
    default: return std::nullopt;
    }
}

void translate_pushed_filters(duckdb::ClientContext&, morvenic_scan_global_state& state,
                              const morvenic_scan_bind_data& bind_data, const duckdb::TableFunctionInitInput& input)
{
    translation work{state, {}};
    if (input.filters) {
        for (const auto& [key, filter] : input.filters->filters) {
            const auto column = checked_at(state.column_ids, key);
            const filter_target target{*bind_data.source, bind_data, static_cast<std::int32_t>(key), column};
            work.add(*filter, target, true);
        }
    }
    add_text_pattern_searches(state, bind_data);
    // The complex filter is the engine's own, which it applies above the scan
    // anyway; the scan uses it only to drop rows early, and not at all when
    // index searches already choose the rows.
    if (state.index_searches.empty() && bind_data.complex_filter) {
        auto copy = bind_data.complex_filter->Copy();
        std::unordered_set<std::int32_t> positions;
        if (morvenic_scan_remap_filter_positions(copy, state.column_ids, positions) && !positions.empty()) {
            work.residual.push_back(std::move(copy));
            state.filter_positions.insert(positions.begin(), positions.end());
        }
    }
    plan_datafile_skips(state, bind_data, input);
    if (work.residual.size() == 1) {
        state.filter_expression = std::move(work.residual.front());
    } else if (work.residual.size() > 1) {
        auto all = duckdb::make_uniq<duckdb::BoundConjunctionExpression>(duckdb::ExpressionType::CONJUNCTION_AND);
        for (auto& part : work.residual) {
            all->children.push_back(std::move(part));
        }
        state.filter_expression = std::move(all);
    }
}

} // namespace query_engine
