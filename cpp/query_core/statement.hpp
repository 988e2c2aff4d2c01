#pragma once

// A compiled SELECT: what the executor, its strategies and the
// materialisation of results see of a query. A plain value; its functors
// address columns by their positions in the parsing context it was compiled
// against, so it is meaningful only together with that context.

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "query_core/expr.hpp"
#include "query_core/functor.hpp"
#include "query_core/order_functor.hpp"

namespace query_core {

// One item of the select list.
struct selection_item {
    expr expression;
    std::string alias;
};

// UNGROUP BY: none, SPLIT, a count, or a list of lengths.
struct ungroup_none {};
struct ungroup_split {};
using ungroup_spec = std::variant<ungroup_none, ungroup_split, std::int64_t, std::vector<std::int64_t>>;

// SAMPLE BY ... LIMIT: a row count or a percentage.
using sample_size_spec = std::variant<std::int64_t, double>;

inline constexpr std::int64_t no_limit = std::numeric_limits<std::int64_t>::max();

// One ORDER BY item as written: its expression and direction.
struct order_term {
    expr expression;
    bool descending = false;
};

struct statement {
    // The select list in written order; one star item without one.
    std::vector<selection_item> selection;
    // WHERE; the empty functor without it.
    generic_functor<nd::array> filter;
    // The ORDER BY key; empty without ORDER BY. With several items it is
    // their combined key (see `order_terms`).
    order_functor order;
    bool order_descending = false;
    // Which rows have a missing ORDER BY key, for a 64-bit integer key
    // (`order_missing_flags`): those rows sort after every value in both
    // directions. Not set for other keys.
    generic_functor<int> order_missing;
    // Every ORDER BY item in written order when there are several, empty
    // otherwise. Several items make `order` one key whose order is theirs
    // (packed words for number items that fit, else a text key of bytes):
    // each item in its own direction, ties of one broken by the next, a
    // missing number after every value in both directions. The
    // combined key carries the directions, so `order_descending` is false,
    // and it has no expression of its own: no index orders by it.
    std::vector<order_term> order_terms;
    std::int64_t offset = 0;
    std::int64_t limit = no_limit;
    generic_functor<double> sample_weight;
    sample_size_spec sample_size = 100.0;
    bool sample_replace = false;
    // GROUP BY ... ACROSS SPACE; false for ACROSS TIME.
    bool across_space = false;
    std::vector<order_functor> group_by;
    // One per GROUP BY key: which rows have a missing value (`missing_flags`);
    // not set where the key needs none. Empty when no key has flags.
    std::vector<generic_functor<int>> group_missing;
    // One per GROUP BY key: the values its key and missing flags are made
    // from, so that both come from one evaluation. A key without one (a
    // statement built from keys alone) evaluates its key and flags apart.
    std::vector<generic_functor<nd::array>> group_values;
    ungroup_spec ungroup;
};

} // namespace query_core
