#include "query_engine/pushdown/scan_block_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "duckdb/common/types/value.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "duckdb/planner/filter/in_filter.hpp"
#include "duckdb/planner/filter/optional_filter.hpp"
#include "query_engine/pushdown/scan_datafile_skips.hpp"

namespace query_engine {

namespace {

using morvenic::impl::stored_bound;
using row_runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

constexpr std::int64_t no_end = std::numeric_limits<std::int64_t>::max();

// a < b as the engine orders numbers: NaN above every other value and equal
// to itself; -0.0 and 0.0 are equal under the usual comparison already.
bool engine_less(double a, double b) noexcept
{
    if (std::isnan(a)) {
        return false;
    }
    return std::isnan(b) || a < b;
}

template <typename T>
bool engine_less(T a, T b) noexcept
{
    return a < b;
}

// The constant as the bound alternative of the column's values; none when
// it is NULL or of another type than the column's.
std::optional<stored_bound> constant_bound(const duckdb::Value& constant, const duckdb::LogicalType& type)
{
    if (constant.IsNull() || constant.type().id() != type.id()) {
        return std::nullopt;
    }
    switch (type.id()) {
    case duckdb::LogicalTypeId::TINYINT:
    case duckdb::LogicalTypeId::SMALLINT:
    case duckdb::LogicalTypeId::INTEGER:
    case duckdb::LogicalTypeId::BIGINT: return stored_bound(constant.GetValue<std::int64_t>());
    case duckdb::LogicalTypeId::UTINYINT:
    case duckdb::LogicalTypeId::USMALLINT:
    case duckdb::LogicalTypeId::UINTEGER:
    case duckdb::LogicalTypeId::UBIGINT: return stored_bound(constant.GetValue<std::uint64_t>());
    case duckdb::LogicalTypeId::FLOAT: return stored_bound(static_cast<double>(constant.GetValue<float>()));
    case duckdb::LogicalTypeId::DOUBLE: return stored_bound(constant.GetValue<double>());
    default: return std::nullopt;
    }
}

// Whether `value comparison constant` may hold for a value in [low, high].
template <typename T>
bool comparison_may_hold(duckdb::ExpressionType comparison, T low, T high, T constant) noexcept
{
    switch (comparison) {
    case duckdb::ExpressionType::COMPARE_EQUAL: return !engine_less(constant, low) && !engine_less(high, constant);
    case duckdb::ExpressionType::COMPARE_LESSTHAN: return engine_less(low, constant);
    case duckdb::ExpressionType::COMPARE_LESSTHANOREQUALTO: return !engine_less(constant, low);
    case duckdb::ExpressionType::COMPARE_GREATERTHAN: return engine_less(constant, high);
    case duckdb::ExpressionType::COMPARE_GREATERTHANOREQUALTO: return !engine_less(high, constant);
    default: return true;
    }
}

bool comparison_may_match(duckdb::ExpressionType comparison, const duckdb::Value& value,
                          const duckdb::LogicalType& type, const stored_bound& low, const stored_bound& high)
{
    const auto constant = constant_bound(value, type);
    // Bounds and constant of one alternative only: the dtype serves the type.
    if (!constant || constant->index() != low.index() || low.index() != high.index()) {
        return true;
    }
    return std::visit(
        [&](auto c) {
            using T = decltype(c);
            return comparison_may_hold<T>(comparison, std::get<T>(low), std::get<T>(high), c);
        },
        *constant);
}

} // namespace

bool bounds_serve_type(nd::dtype dtype, const duckdb::LogicalType& type)
{
    switch (type.id()) {
    case duckdb::LogicalTypeId::TINYINT: return dtype == nd::dtype::int8;
    case duckdb::LogicalTypeId::SMALLINT: return dtype == nd::dtype::int16;
    case duckdb::LogicalTypeId::INTEGER: return dtype == nd::dtype::int32;
    case duckdb::LogicalTypeId::BIGINT: return dtype == nd::dtype::int64;
    case duckdb::LogicalTypeId::UTINYINT: return dtype == nd::dtype::uint8;
    case duckdb::LogicalTypeId::USMALLINT: return dtype == nd::dtype::uint16;
    case duckdb::LogicalTypeId::UINTEGER: return dtype == nd::dtype::uint32;
    case duckdb::LogicalTypeId::UBIGINT: return dtype == nd::dtype::uint64;
    case duckdb::LogicalTypeId::FLOAT: return dtype == nd::dtype::float32;
    case duckdb::LogicalTypeId::DOUBLE: return dtype == nd::dtype::float64;
    default: return false;
    }
}

bool bounds_may_match(const duckdb::TableFilter& filter, const duckdb::LogicalType& type, const stored_bound& low,
                      const stored_bound& high)
{
    switch (filter.filter_type) {
    case duckdb::TableFilterType::CONSTANT_COMPARISON: {
        const auto& comparison = filter.Cast<duckdb::ConstantFilter>();
        return comparison_may_match(comparison.comparison_type, comparison.constant, type, low, high);
    }
    case duckdb::TableFilterType::CONJUNCTION_AND:
        // A row passes only when it passes every part.
        for (const auto& child : filter.Cast<duckdb::ConjunctionAndFilter>().child_filters) {
            if (!bounds_may_match(*child, type, low, high)) {
                return false;
            }
        }
        return true;
    case duckdb::TableFilterType::IN_FILTER:
        // A row passes when it equals one of the values; a NULL among them
        // matches no row.
        for (const auto& value : filter.Cast<duckdb::InFilter>().values) {
            if (comparison_may_match(duckdb::ExpressionType::COMPARE_EQUAL, value, type, low, high)) {
                return true;
            }
        }
        return false;
    case duckdb::TableFilterType::OPTIONAL_FILTER: {
        // The engine still applies it above the scan; a block none of whose
        // rows it keeps yields nothing there either.
        const auto& child = filter.Cast<duckdb::OptionalFilter>().child_filter;
        return !child || bounds_may_match(*child, type, low, high);
    }
    default: return true;
    }
}

namespace {

// The filter with its constants made bound alternatives once, for a scan's
// many blocks: either comparisons that must all hold (a comparison, or the
// comparisons of an AND) or equalities one of which must hold (an IN list),
// each as `comparison_may_match` judges it. Any other form is judged block
// by block by `bounds_may_match`.
class bounds_judge {
public:
    bounds_judge(const duckdb::TableFilter& filter, const duckdb::LogicalType& type) : filter_(filter), type_(type)
    {
        const auto* judged = &filter;
        // The engine still applies an optional filter above the scan.
        while (judged->filter_type == duckdb::TableFilterType::OPTIONAL_FILTER) {
            const auto& child = judged->Cast<duckdb::OptionalFilter>().child_filter;
            if (!child) {
                shape_ = shape::every_block;
                return;
            }
            judged = child.get();
        }
        switch (judged->filter_type) {
        case duckdb::TableFilterType::CONSTANT_COMPARISON:
            shape_ = shape::all_of;
            add(*judged);
            return;
        case duckdb::TableFilterType::CONJUNCTION_AND:
            shape_ = shape::all_of;
            for (const auto& child : judged->Cast<duckdb::ConjunctionAndFilter>().child_filters) {
                if (child->filter_type != duckdb::TableFilterType::CONSTANT_COMPARISON) {
                    shape_ = shape::each_block;
                    return;
                }
                add(*child);
            }
            return;
        case duckdb::TableFilterType::IN_FILTER:
            shape_ = shape::any_of;
            for (const auto& value : judged->Cast<duckdb::InFilter>().values) {
                // A NULL or a constant of another type is not judged: every
                // block may match.
                auto constant = constant_bound(value, type_);
                if (!constant) {
                    shape_ = shape::every_block;
                    return;
                }
                tests_.push_back({duckdb::ExpressionType::COMPARE_EQUAL, *constant});
            }
            return;
        default: shape_ = shape::every_block; return;
        }
    }

    // The rows of the blocks that may match, when the blocks ascend, end to
    // end from position 0 (see `morvenic::impl::blocks_ascend`): none when
    // the filter's shape or constants leave it to `may_match`.
    std::optional<row_runs> ascending_rows(const std::vector<morvenic::impl::stored_block_bounds>& blocks) const
    {
        constexpr auto limit = static_cast<std::uint64_t>(no_end);
        if ((shape_ != shape::all_of && shape_ != shape::any_of) || tests_.empty() || blocks.empty() ||
            blocks.back().end > limit) {
            return std::nullopt;
        }
        const auto alternative = blocks.front().low.index();
        for (const auto& t : tests_) {
            if (t.constant.index() != alternative) {
                return std::nullopt;
            }
        }
        // The blocks each test may hold for, as [from, to) of block indexes.
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        ranges.reserve(tests_.size());
        for (const auto& t : tests_) {
            ranges.push_back(std::visit(
                [&](auto c) {
                    using T = decltype(c);
                    return holding_blocks<T>(t.comparison, c, blocks);
                },
                t.constant));
        }
        std::vector<std::pair<std::size_t, std::size_t>> kept_blocks;
        if (shape_ == shape::all_of) {
            std::size_t from = 0;
            std::size_t to = blocks.size();
            for (const auto& [f, e] : ranges) {
                from = std::max(from, f);
                to = std::min(to, e);
            }
            kept_blocks.emplace_back(from, to);
        } else {
            std::sort(ranges.begin(), ranges.end());
            kept_blocks = std::move(ranges);
        }
        row_runs kept;
        for (const auto& [from, to] : kept_blocks) {
            if (from < to) {
                keep_run(kept, static_cast<std::int64_t>(blocks[from].first),
                         static_cast<std::int64_t>(blocks[to - 1].end));
            }
        }
        keep_run(kept, static_cast<std::int64_t>(blocks.back().end), no_end);
        return kept;
    }

    bool may_match(const stored_bound& low, const stored_bound& high) const
    {
        switch (shape_) {
        case shape::every_block: return true;
        case shape::each_block: return bounds_may_match(filter_, type_, low, high);
        case shape::all_of:
            for (const auto& test : tests_) {
                if (!holds(test, low, high)) {
                    return false;
                }
            }
            return true;
        case shape::any_of:
            for (const auto& test : tests_) {
                if (holds(test, low, high)) {
                    return true;
                }
            }
            return false;
        }
        return true;
    }

private:
    enum class shape { every_block, each_block, all_of, any_of };
    struct test {
        duckdb::ExpressionType comparison;
        stored_bound constant;
    };

    // The blocks for which `comparison_may_hold` holds, as [from, to): the
    // lowest and the highest values both ascend over the blocks, so each
    // comparison holds for the blocks before or after a point, and an
    // equality for those between two.
    template <typename T>
    static std::pair<std::size_t, std::size_t>
    holding_blocks(duckdb::ExpressionType comparison, T c,
                   const std::vector<morvenic::impl::stored_block_bounds>& blocks)
    {
        const auto low = [](const morvenic::impl::stored_block_bounds& b) { return std::get<T>(b.low); };
        const auto high = [](const morvenic::impl::stored_block_bounds& b) { return std::get<T>(b.high); };
        // The first block whose highest value is not below c, and the first
        // whose lowest value is above it.
        const auto first_reaching = [&] {
            return static_cast<std::size_t>(
                std::partition_point(blocks.begin(), blocks.end(),
                                     [&](const auto& b) { return engine_less(high(b), c); }) -
                blocks.begin());
        };
        const auto first_above = [&] {
            return static_cast<std::size_t>(
                std::partition_point(blocks.begin(), blocks.end(),
                                     [&](const auto& b) { return !engine_less(c, low(b)); }) -
                blocks.begin());
        };
        switch (comparison) {
        case duckdb::ExpressionType::COMPARE_EQUAL: return {first_reaching(), first_above()};
        case duckdb::ExpressionType::COMPARE_LESSTHAN:
            return {0, static_cast<std::size_t>(
                           std::partition_point(blocks.begin(), blocks.end(),
                                                [&](const auto& b) { return engine_less(low(b), c); }) -
                           blocks.begin())};
        case duckdb::ExpressionType::COMPARE_LESSTHANOREQUALTO: return {0, first_above()};
        case duckdb::ExpressionType::COMPARE_GREATERTHAN:
            return {
                static_cast<std::size_t>(std::partition_point(blocks.begin(), blocks.end(),
                                                              [&](const auto& b) { return !engine_less(c, high(b)); }) -
                                         blocks.begin()),
                blocks.size()};
        case duckdb::ExpressionType::COMPARE_GREATERTHANOREQUALTO: return {first_reaching(), blocks.size()};
        default: return {0, blocks.size()};
        }
    }

    // A comparison whose constant cannot be judged holds for every block.
    void add(const duckdb::TableFilter& comparison)
    {
        const auto& filter = comparison.Cast<duckdb::ConstantFilter>();
        if (auto constant = constant_bound(filter.constant, type_)) {
            tests_.push_back({filter.comparison_type, *constant});
        }
    }

    static bool holds(const test& t, const stored_bound& low, const stored_bound& high)
    {
        // Bounds and constant of one alternative only: the dtype serves the
        // type.
        if (t.constant.index() != low.index() || low.index() != high.index()) {
            return true;
        }
        return std::visit(
            [&](auto c) {
                using T = decltype(c);
                return comparison_may_hold<T>(t.comparison, std::get<T>(low), std::get<T>(high), c);
            },
            t.constant);
    }

    const duckdb::TableFilter& filter_;
    const duckdb::LogicalType& type_;
    shape shape_ = shape::every_block;
    std::vector<test> tests_;
};

// The rows of the blocks `judge` may keep, each block judged in turn.
row_runs judged_rows(const bounds_judge& judge, const std::vector<morvenic::impl::stored_block_bounds>& blocks)
{
    constexpr auto limit = static_cast<std::uint64_t>(no_end);
    row_runs kept;
    std::int64_t cursor = 0;
    for (const auto& block : blocks) {
        if (block.end > limit || block.first > block.end || static_cast<std::int64_t>(block.first) < cursor) {
            // Out of order: judge nothing.
            return {{0, no_end}};
        }
        const auto first = static_cast<std::int64_t>(block.first);
        const auto end = static_cast<std::int64_t>(block.end);
        // Rows no block names are read.
        keep_run(kept, cursor, first);
        if (judge.may_match(block.low, block.high)) {
            keep_run(kept, first, end);
        }
        cursor = end;
    }
    keep_run(kept, cursor, no_end);
    return kept;
}

} // namespace

row_runs kept_rows_by_bounds(const duckdb::TableFilter& filter, const duckdb::LogicalType& type,
                             const std::vector<morvenic::impl::stored_block_bounds>& blocks)
{
    return judged_rows(bounds_judge(filter, type), blocks);
}

row_runs kept_rows_by_bounds(const duckdb::TableFilter& filter, const duckdb::LogicalType& type,
                             const morvenic::impl::stored_value_bounds& bounds)
{
    const bounds_judge judge(filter, type);
    if (bounds.ascending) {
        if (auto kept = judge.ascending_rows(bounds.blocks)) {
            return std::move(*kept);
        }
    }
    return judged_rows(judge, bounds.blocks);
}

} // namespace query_engine
