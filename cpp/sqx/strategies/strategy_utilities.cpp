/*
 * Turns a statement into the set of columns it reads, tests two such sets for a shared column, and
 * compares ORDER BY keys. The name collection visits one clause after another and gathers
 * everything in a single record, which the overlap test can then take as either side. Key
 * comparison first settles the variant alternative and only then the values.
 */
#include "sqx/strategies/strategy_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/logger.hpp"
#include "heimdall/dataset_view.hpp"
#include "query_core/json_equal.hpp"
#include "sqx/compile/references.hpp"

namespace sqx::impl {
namespace {

void walk(const query_core::expr& e, statement_references& names)
{
    // Clauses a statement leaves out arrive here as empty expressions and add nothing.
    if (!e.empty()) {
        collect_references(e, reference_kind::data, names);
    }
}

template <typename T>
std::partial_ordering compare_same(const T& a, const T& b)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b)) {
            return std::partial_ordering::unordered;
        }
        return a <=> b;
    } else if constexpr (std::is_same_v<T, std::string>) {
        // std::string compares through char_traits<char>, which orders bytes
        // as unsigned.
        const int c = a.compare(b);
        return c < 0 ? std::partial_ordering::less
                     : (c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
    } else if constexpr (std::is_same_v<T, icm::const_json>) {
        // Equality is tested first because a false json_less alone could not tell equal from
        // greater.
        if (json_equal(a, b)) {
            return std::partial_ordering::equivalent;
        }
        return json_less(a, b) ? std::partial_ordering::less : std::partial_ordering::greater;
    } else {
        return a <=> b;
    }
}

} // namespace

void log_strategy_debug(std::string_view logger, std::string_view text) noexcept
{
    base::logger_registry::log_text(base::log_level::debug, logger, text);
}

statement_references collect_referenced_names(const query_core::statement& s, bool include_group_by)
{
    statement_references names;
    walk(s.filter.expression(), names);
    walk(query_core::order_expression(s.order), names);
    for (const auto& term : s.order_terms) {
        walk(term.expression, names);
    }
    walk(s.sample_weight.expression(), names);
    if (include_group_by) {
        for (const auto& g : s.group_by) {
            walk(query_core::order_expression(g), names);
        }
    }
    return names;
}

bool referenced_names_overlap(const statement_references& a, const statement_references& b)
{
    if (a.columns.empty() || b.columns.empty()) {
        return false;
    }
    // The views point into the strings of `b`, so nothing is copied; sorting them lets each column
    // of `a` be found by binary search. Qualifiers are compared as written: ("", "x") and ("t",
    // "x") do not overlap.
    std::vector<std::pair<std::string_view, std::string_view>> sorted;
    sorted.reserve(b.columns.size());
    for (const auto& c : b.columns) {
        sorted.emplace_back(c.table, c.name);
    }
    std::sort(sorted.begin(), sorted.end());
    return std::any_of(a.columns.begin(), a.columns.end(), [&](const column_reference& c) {
        return std::binary_search(sorted.begin(), sorted.end(),
                                  std::pair<std::string_view, std::string_view>(c.table, c.name));
    });
}

std::partial_ordering compare_order_keys(const order_key& a, const order_key& b)
{
    // This must come before the visit: std::get<V>(b) throws std::bad_variant_access when `b`
    // holds another alternative.
    if (a.index() != b.index()) {
        return a.index() <=> b.index();
    }
    return std::visit(
        [&](const auto& x) -> std::partial_ordering {
            using V = std::remove_cvref_t<decltype(x)>;
            return compare_same(x, std::get<V>(b));
        },
        a);
}

void assign_order_key(order_key& target, order_key&& source)
{
    target = std::move(source);
}

std::int64_t table_row_count(const table& t)
{
    // Starting at the maximum lets the first source set the value: sources of 10 and 7 rows give
    // 10, then 7.
    std::int64_t n = std::numeric_limits<std::int64_t>::max();
    for (const auto& [alias, view] : t.datasets) {
        const std::int64_t rows = view->columns_count() == 0 ? 0 : heimdall::dataset_length(*view);
        n = std::min(n, rows);
    }
    return n;
}

} // namespace sqx::impl
