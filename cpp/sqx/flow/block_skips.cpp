/*
 * Works out which runs of rows a WHERE clause can still match, from the lowest and highest value
 * stored for each block of an integer column. The clause is split at its ANDs, and a part that
 * compares a bare column with integer constants is tested against that column's blocks. A block is
 * dropped only when its bounds show that no value in it passes; whatever cannot be judged keeps
 * its rows. The runs left by the judged parts are intersected, so the query must still test the
 * rows that remain.
 */
#include "sqx/flow/block_skips.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <variant>

namespace sqx::impl {
namespace {

using query_core::binary_op;
using query_core::expr;
using query_core::expr_tag;
using kind = bounded_comparison::kind;

// An integer literal, or the negation of one.
std::optional<std::int64_t> integer_constant(const expr& e)
{
    if (e.tag() == expr_tag::integer_literal) {
        return e.get<std::int64_t>();
    }
    if (const auto* u = e.get_if<query_core::unary_expr>(); u != nullptr && u->op == query_core::unary_op::negate) {
        if (u->operand->tag() == expr_tag::integer_literal) {
            const std::int64_t v = u->operand->get<std::int64_t>();
            // The lowest int64 has no positive counterpart, so negating it would overflow; it is
            // treated as no constant.
            if (v != std::numeric_limits<std::int64_t>::min()) {
                return -v;
            }
        }
    }
    return std::nullopt;
}

// The comparison as seen from the column on the left: `5 < id` is `id > 5`.
std::optional<kind> comparison_kind(binary_op op, bool mirrored)
{
    switch (op) {
    case binary_op::equal: return kind::equal;
    case binary_op::less: return mirrored ? kind::greater : kind::less;
    case binary_op::less_equal: return mirrored ? kind::greater_equal : kind::less_equal;
    case binary_op::greater: return mirrored ? kind::less : kind::greater;
    case binary_op::greater_equal: return mirrored ? kind::less_equal : kind::greater_equal;
    default: return std::nullopt;
    }
}

// A comparison in a form that bounds can test. `column` points into the expression it was judged
// from, which must outlive it.
struct judged_conjunct {
    const query_core::column_expr* column = nullptr;
    bounded_comparison comparison;
};

std::optional<judged_conjunct> judge(const expr& e)
{
    if (const auto* t = e.get_if<query_core::ternary_expr>();
        t != nullptr && t->op == query_core::ternary_op::between) {
        const auto& operands = *t->operands;
        const auto* column = operands[0].get_if<query_core::column_expr>();
        const auto low = integer_constant(operands[1]);
        const auto high = integer_constant(operands[2]);
        if (column == nullptr || !low || !high) {
            return std::nullopt;
        }
        return judged_conjunct{column, {kind::between, {*low, *high}}};
    }
    const auto* b = e.get_if<query_core::binary_expr>();
    if (b == nullptr) {
        return std::nullopt;
    }
    const auto& [left, right] = *b->operands;
    if (b->op == binary_op::in) {
        const auto* column = left.get_if<query_core::column_expr>();
        const auto* list = right.get_if<query_core::list_expr>();
        if (column == nullptr || list == nullptr || list->elements == nullptr || list->elements->empty()) {
            return std::nullopt;
        }
        judged_conjunct out{column, {kind::in, {}}};
        for (const expr& item : *list->elements) {
            const auto v = integer_constant(item);
            // One item that is no integer constant gives up the whole list: testing the others
            // alone could drop a block that holds a match for this one.
            if (!v) {
                return std::nullopt;
            }
            out.comparison.values.push_back(*v);
        }
        return out;
    }
    // For `10 >= id` the left side is no column, so the operator turns around and the result is id
    // <= 10. With columns on both sides no constant is found and nothing is judged.
    const bool mirrored = !left.holds<query_core::column_expr>();
    const auto* column = (mirrored ? right : left).get_if<query_core::column_expr>();
    const auto value = integer_constant(mirrored ? left : right);
    const auto op = comparison_kind(b->op, mirrored);
    if (column == nullptr || !value || !op) {
        return std::nullopt;
    }
    return judged_conjunct{column, {*op, {*value}}};
}

// Flattens nested ANDs, so `x = 1 AND (y = 2 AND z = 3)` gives three parts. An OR stays whole,
// because a row may fail one side and still match. The pointers lead into `e`.
void collect_conjuncts(const expr& e, std::vector<const expr*>& out)
{
    if (const auto* b = e.get_if<query_core::binary_expr>(); b != nullptr && b->op == binary_op::logical_and) {
        collect_conjuncts(b->operands->first, out);
        collect_conjuncts(b->operands->second, out);
        return;
    }
    out.push_back(&e);
}

// The range of values of an integer dtype; nothing for other dtypes.
std::optional<std::pair<std::int64_t, std::int64_t>> integer_range(nd::dtype dtype)
{
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    switch (dtype) {
    case nd::dtype::int8: return std::pair<std::int64_t, std::int64_t>{-128, 127};
    case nd::dtype::int16: return std::pair<std::int64_t, std::int64_t>{-32768, 32767};
    case nd::dtype::int32:
        return std::pair<std::int64_t, std::int64_t>{std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max()};
    case nd::dtype::int64: return std::pair<std::int64_t, std::int64_t>{std::numeric_limits<std::int64_t>::min(), most};
    case nd::dtype::uint8: return std::pair<std::int64_t, std::int64_t>{0, 255};
    case nd::dtype::uint16: return std::pair<std::int64_t, std::int64_t>{0, 65535};
    case nd::dtype::uint32: return std::pair<std::int64_t, std::int64_t>{0, std::numeric_limits<std::uint32_t>::max()};
    // Constants are int64: the upper part of uint64 is never named.
    case nd::dtype::uint64: return std::pair<std::int64_t, std::int64_t>{0, most};
    default: return std::nullopt;
    }
}

// Whether some value in [low, high] could satisfy the comparison. For bounds 20 and 40, `< 20`
// fails since even the lowest value is not below 20, while `BETWEEN 35 AND 90` passes since the
// ranges overlap.
template <typename T>
bool passes(kind op, const std::vector<T>& values, T low, T high)
{
    switch (op) {
    case kind::equal: return low <= values[0] && values[0] <= high;
    case kind::less: return low < values[0];
    case kind::less_equal: return low <= values[0];
    case kind::greater: return high > values[0];
    case kind::greater_equal: return high >= values[0];
    case kind::between: return high >= values[0] && low <= values[1];
    case kind::in: return std::any_of(values.begin(), values.end(), [&](T v) { return low <= v && v <= high; });
    }
    return true;
}

} // namespace

bool bounds_may_pass(const bounded_comparison& comparison, nd::dtype dtype, const morvenic_core::stored_bound& low,
                     const morvenic_core::stored_bound& high)
{
    const auto range = integer_range(dtype);
    // `passes` reads values[0], and values[1] for a range, without checking, and bounds of two
    // different types would make std::get throw. Such input keeps the block.
    const std::size_t needed = comparison.op == kind::between ? 2 : 1;
    if (!range || comparison.values.size() < needed || low.index() != high.index()) {
        return true;
    }
    // A constant the dtype cannot hold is narrowed by the query's own rules
    // (clamped, or matching nothing); those rows are left to the query.
    for (const std::int64_t v : comparison.values) {
        if (v < range->first || v > range->second) {
            return true;
        }
    }
    if (const auto* l = std::get_if<std::int64_t>(&low)) {
        return passes<std::int64_t>(comparison.op, comparison.values, *l, std::get<std::int64_t>(high));
    }
    if (const auto* l = std::get_if<std::uint64_t>(&low)) {
        // For an unsigned dtype the range check has turned away negative constants, so the
        // conversion keeps each value.
        std::vector<std::uint64_t> values(comparison.values.begin(), comparison.values.end());
        return passes<std::uint64_t>(comparison.op, values, *l, std::get<std::uint64_t>(high));
    }
    return true;
}

// Starts from all rows and cuts out the blocks that cannot match. With 250 rows, blocks [0, 100),
// [100, 200) and [200, 300), and only the middle one ruled out, the result is [0, 100) and [200,
// 250). Rows that no block covers are kept.
row_runs rows_kept_by_blocks(const bounded_comparison& comparison, const morvenic_core::stored_value_bounds& bounds,
                             std::int64_t rows)
{
    row_runs kept;
    std::int64_t cursor = 0;
    for (const auto& block : bounds.blocks) {
        // Clamped while still unsigned, so a very large block position cannot turn negative in the
        // cast.
        const auto first =
            static_cast<std::int64_t>(std::min<std::uint64_t>(block.first, static_cast<std::uint64_t>(rows)));
        const auto end =
            static_cast<std::int64_t>(std::min<std::uint64_t>(block.end, static_cast<std::uint64_t>(rows)));
        // A block that begins before the cursor is passed over, which keeps the runs ascending and
        // without overlaps.
        if (first >= end || first < cursor || bounds_may_pass(comparison, bounds.dtype, block.low, block.high)) {
            continue;
        }
        if (cursor < first) {
            kept.emplace_back(cursor, first);
        }
        cursor = end;
    }
    if (cursor < rows) {
        kept.emplace_back(cursor, rows);
    }
    return kept;
}

// Both lists must be ascending and without overlaps. [0, 10) and [20, 30) against [5, 25) give [5,
// 10) and [20, 25).
row_runs intersect_runs(const row_runs& a, const row_runs& b)
{
    row_runs out;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const std::int64_t first = std::max(a[i].first, b[j].first);
        const std::int64_t end = std::min(a[i].second, b[j].second);
        if (first < end) {
            out.emplace_back(first, end);
        }
        // The run that ends first can meet nothing further in the other list, so it is the one to
        // leave.
        if (a[i].second < b[j].second) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

// No value means that no part of the clause could be judged; an empty list means that no row is
// left.
std::optional<row_runs> rows_kept_by_block_bounds(const query_core::expr& where, heimdall::dataset_view& view,
                                                  std::int64_t rows)
{
    std::vector<const expr*> conjuncts;
    collect_conjuncts(where, conjuncts);
    std::optional<row_runs> kept;
    const auto columns = view.column_views();
    for (const expr* conjunct : conjuncts) {
        const auto judged = judge(*conjunct);
        // A column named with its source's name may be another source's
        // column of the same name: only bare names are judged by bounds.
        if (!judged || !judged->column->table.empty()) {
            continue;
        }
        std::shared_ptr<heimdall::column_view> column;
        bool unique = true;
        for (const auto& candidate : columns) {
            if (candidate != nullptr && candidate->name() == judged->column->name) {
                unique = column == nullptr;
                column = candidate;
            }
        }
        if (column == nullptr || !unique) {
            continue;
        }
        const auto bounds = column->block_value_bounds();
        if (bounds == nullptr || !integer_range(bounds->dtype)) {
            continue;
        }
        auto runs = rows_kept_by_blocks(judged->comparison, *bounds, rows);
        // Every conjunct must hold, so a row survives only if each judged one keeps it.
        kept = kept ? intersect_runs(*kept, runs) : std::move(runs);
    }
    return kept;
}

} // namespace sqx::impl
