/*
 * Turns a WHERE expression into a tree of promises whose leaves are index lookups or scans.
 * run_predicate_only starts plan_index_predicate, which recurses through AND and OR, hands NOT to
 * plan_negation and the rest to plan_leaf; each of these plans yields one promise of row sets. The
 * choice between index and scan is made while planning, from the statement, the lookup and the
 * indexes found. Row sets of differing kinds meet as bit vectors of one length when they are
 * combined or complemented, and OFFSET and LIMIT are applied last, to the finished sets.
 */
#include "sqx/strategies/strategy_predicates.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "async/combine.hpp"
#include "async/when_all.hpp"
#include "heimdall_common/chained_column_view.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "morvenic_core/types/type_kind.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/references.hpp"
#include "sqx/compile/statement_requests.hpp"
#include "sqx/strategies/strategy_filter_results.hpp"
#include "sqx/strategies/strategy_index_search.hpp"
#include "sqx/strategies/strategy_utilities.hpp"

namespace sqx::impl {
namespace {

using query_core::binary_op;
using query_core::expr;
using query_core::expr_tag;

// True for the two operators whose operands can be planned apart. Whether they really are split
// also depends on the columns they read, so a node that passes here can still reach plan_leaf
// whole.
bool is_split_node(const expr& e)
{
    if (e.tag() != expr_tag::binary) {
        return false;
    }
    const auto op = e.get<query_core::binary_expr>().op;
    return op == binary_op::logical_and || op == binary_op::logical_or;
}

bool is_not_node(const expr& e)
{
    return e.tag() == expr_tag::unary && e.get<query_core::unary_expr>().op == query_core::unary_op::logical_not;
}

// A text lookup is judged by its column name and its first query text. An expression that is no
// text lookup is expected to fail here, which sends plan_leaf on to the value lookup.
bool usable(const query_core::text_search_info& t)
{
    return !t.column_name.empty() && !t.query_texts.empty() && !t.query_texts.front().empty();
}

// A null first value or the operator none rules the lookup out, and the leaf is then scanned.
bool usable(const query_core::inverted_index_search_info& v)
{
    return !v.column_name.empty() && !v.values.empty() && !v.values.front().is_null() &&
           v.op != query_core::relational_operator::none;
}

// Index answers are used for a plain WHERE alone: any grouping, ungrouping, ordering or sample
// weight, or a zero index_top_k_enabled, sends every leaf to the scan. plan_leaf and
// value_index_serves both ask this, so they agree on when an index is out of the question.
bool index_may_serve(const query_core::statement& s, const parsing_context& context)
{
    return std::holds_alternative<query_core::ungroup_none>(s.ungroup) && s.group_by.empty() &&
           !query_core::has_order(s.order) && !query_core::is_set(s.sample_weight) &&
           context.options.index_top_k_enabled != 0;
}

// The index of a column, or of the column it wraps when the wrapper shows
// all of the wrapped column's rows at the same positions. A wrapper that
// says so by construction is taken at its word: two length reads could
// differ while another thread adds rows. Any other position-keeping wrapper
// must be exactly as long as the wrapped column, else the index would answer
// rows it does not show.
std::shared_ptr<query_core::index_holder> position_keeping_index(heimdall::column_view& column)
{
    heimdall::column_view* c = &column;
    while (c != nullptr) {
        // The outermost index wins: a wrapper with an index of its own is not looked through.
        if (auto own = c->index_holder()) {
            return own;
        }
        auto* wrapper = dynamic_cast<heimdall_common::chained_column_view*>(c);
        if (wrapper == nullptr || !wrapper->keeps_source_positions()) {
            return nullptr;
        }
        heimdall::column_view* inner = wrapper->source().get();
        // The construction test comes first, so the two sizes are read just for wrappers that make
        // no such promise. For example, such a wrapper showing 5 rows of an 8-row column ends the
        // search with null, and the leaf falls back to another column or a scan.
        if (inner == nullptr || (!wrapper->covers_all_source_rows() && inner->size() != wrapper->size())) {
            return nullptr;
        }
        c = inner;
    }
    return nullptr;
}

// Searches the view's columns in order and returns the first index that passes. The htype is
// tested on the column the view shows, while the index may come from a column it wraps. A column
// of the right name without a capable index does not end the search; a later column of the same
// name may still answer.
template <typename HtypeTest, typename CapabilityTest>
std::shared_ptr<query_core::index_holder> find_index_holder(const std::string& name, const heimdall::dataset_view& view,
                                                            HtypeTest htype_ok, CapabilityTest capable)
{
    for (const auto& column : view.column_views()) {
        if (column == nullptr || column->name() != name || !htype_ok(column->htype())) {
            continue;
        }
        auto index = position_keeping_index(*column);
        if (index != nullptr && capable(*index)) {
            return index;
        }
    }
    return nullptr;
}

// The alias the leaf writes before the column its lookup names; empty when
// the column is unqualified.
std::string lookup_qualifier(const expr& leaf, const std::string& column_name)
{
    // The first reference with the column's name decides. A name that is not among the references
    // also gives an empty qualifier, which makes candidate_views offer all sources.
    const statement_references names = collect_references(leaf);
    for (const auto& c : names.columns) {
        if (c.name == column_name) {
            return c.table;
        }
    }
    return {};
}

// The source views in which an index may answer the leaf: the one its
// column's alias names, or every source in alias order.
std::vector<std::shared_ptr<heimdall::dataset_view>> candidate_views(const table& t, const std::string& qualifier)
{
    std::vector<std::shared_ptr<heimdall::dataset_view>> views;
    if (!qualifier.empty()) {
        const auto it = t.datasets.find(qualifier);
        // An alias the table does not hold leaves the list empty, so no index is found and the
        // leaf goes to the scan instead of to an index of some other source.
        if (it != t.datasets.end()) {
            views.push_back(it->second);
        }
        return views;
    }
    for (const auto& [alias, view] : t.datasets) {
        views.push_back(view);
    }
    return views;
}

// Answers a leaf by evaluating it: resolve a parsing context for the leaf's columns, compute its
// bits in that context, then wrap the bits as query results. The continuation copies the
// statement, table and flow because it can run after the caller's references are gone.
async::promise<query_results> plan_scan(const query_core::statement& leaf_statement, const parsing_context& context,
                                        const table& t, const expr& leaf, const data_flow& flow)
{
    require_operation(static_cast<bool>(flow.resolve_function), "resolve_function");
    const statement_references names = collect_references(leaf);
    return flow.resolve_function(t, names, context.parameters, context.options)
        .then(
            [leaf_statement, t, flow, cancelled = context.run_cancelled](parsing_context leaf_context) {
                // The leaf's own context serves the same run: its batches
                // stop with the run's cancel.
                leaf_context.run_cancelled = cancelled;
                return compute_filter_rows(std::move(leaf_context), leaf_statement, t, flow);
            },
            impl::evaluation_target())
        .then([](icm::vector<icm::bit_vector> bits) { return bit_vectors_to_query_results(std::move(bits)); },
              impl::evaluation_target());
}

// The scan computes the leaf alone: its statement holds the leaf as an
// expression, compiled later for the leaf's own parsing context, which
// resolves only the columns the leaf reads.
query_core::statement leaf_statement_of(const expr& e)
{
    query_core::statement leaf_statement;
    query_core::generic_functor<nd::array>::row_functor uncompiled;
    // The expression is copied in, so the statement stays valid when `e` is a temporary, such as
    // the pushed-down form built in plan_negation.
    uncompiled.expression = e;
    leaf_statement.filter = std::move(uncompiled);
    return leaf_statement;
}

// Tries a text index, then a value index, then scans. The order is a contract with
// value_index_serves, which predicts the outcome for negated leaves; a change to the choices here
// has to be made there too.
async::promise<query_results> plan_leaf(const query_core::statement& s, const parsing_context& context, const table& t,
                                        const expr& e, const data_flow& flow)
{
    const query_core::statement leaf_statement = leaf_statement_of(e);
    // A split node gets here when its operands share a column; it is evaluated as one expression,
    // since no single lookup stands for it.
    if (is_split_node(e) || !index_may_serve(s, context)) {
        return plan_scan(leaf_statement, context, t, e, flow);
    }
    auto text = make_text_search_info(e, context.parameters);
    if (usable(text)) {
        for (const auto& view : candidate_views(t, lookup_qualifier(e, text.column_name))) {
            if (auto index = find_text_index_holder(text, *view)) {
                log_strategy_debug(strategy_logger, "predicate with inverting index");
                // The lookup is moved away inside the loop, which is sound because the function
                // returns at once; earlier rounds have merely read it.
                return search_index(context, t, std::move(text), std::move(index), view, flow);
            }
        }
        // A usable text lookup without an index ends in a scan; the value lookup is not tried.
        // value_index_serves counts on this when it answers false for text lookups.
        return plan_scan(leaf_statement, context, t, e, flow);
    }
    auto value = make_inverted_index_search_info(e, context.parameters);
    if (usable(value)) {
        for (const auto& view : candidate_views(t, lookup_qualifier(e, value.column_name))) {
            if (auto index = find_value_index_holder(value, *view)) {
                log_strategy_debug(strategy_logger, "predicate with inverting index");
                return search_index(context, t, std::move(value), std::move(index), view, flow);
            }
        }
    }
    return plan_scan(leaf_statement, context, t, e, flow);
}

// Shared body of AND and OR. Each left entry becomes n bits, `combine` changes them in place with
// the matching right entry, and the result is a bit vector whatever kinds came in.
template <typename Combine>
query_results combine_query_results(query_results left, query_results right, std::int64_t n, Combine combine)
{
    std::size_t sets = 0;
    // Picks the number of results: 3 and 3 give 3, 3 and 1 give 3, 1 and 3 give 3, while 2 and 3
    // throw. The single entry is reused for each parameter set.
    if (left.size() == right.size() || right.size() == 1) {
        sets = left.size();
    } else if (left.size() == 1) {
        sets = right.size();
    } else {
        throw exception(
            fmt::format("Predicate operands hold row sets for {} and {} parameter sets.", left.size(), right.size()));
    }
    // A left entry that serves several parameter sets must be copied for each, because `combine`
    // overwrites its bits; otherwise the entry is moved out. The right side is read by reference,
    // so it can be reused without a copy.
    const bool shared_left = left.size() == 1 && sets != 1;
    query_results out;
    out.reserve(sets);
    for (std::size_t k = 0; k < sets; ++k) {
        icm::bit_vector x =
            shared_left ? filter_result_to_bits(left.front(), n) : filter_result_to_bits(std::move(left[k]), n);
        const query_result& other = right.size() == 1 ? right.front() : right[k];
        // A right operand that is already a bit vector is used where it lies, which saves a
        // conversion, but its length then has to be checked here. Other kinds are converted to the
        // left side's length.
        if (other.index() == query_result_kind::bit_vector) {
            const auto& y = std::get<icm::bit_vector>(other);
            if (y.size() != x.size()) {
                throw exception(fmt::format("Predicate operands hold {} and {} rows.", x.size(), y.size()));
            }
            combine(x, y);
        } else {
            combine(x, filter_result_to_bits(other, static_cast<std::int64_t>(x.size())));
        }
        out.emplace_back(std::in_place_index<query_result_kind::bit_vector>, std::move(x));
    }
    return out;
}

// Whether plan_leaf answers the leaf from a value index. A value index
// holds the rows of numbers, none of which is missing, so the complement of
// its rows is exactly the rows that NOT selects.
bool value_index_serves(const query_core::statement& s, const parsing_context& context, const table& t, const expr& e)
{
    // Repeats the tests of plan_leaf in the same order. If this said true where plan_leaf scans,
    // the complement would be taken of scanned rows and would select rows whose operand is
    // missing.
    if (is_split_node(e) || !index_may_serve(s, context) || usable(make_text_search_info(e, context.parameters))) {
        return false;
    }
    const auto value = make_inverted_index_search_info(e, context.parameters);
    if (!usable(value)) {
        return false;
    }
    const auto views = candidate_views(t, lookup_qualifier(e, value.column_name));
    // One source with a fitting index is enough, as plan_leaf also stops at the first one it finds
    // among the same candidates.
    return std::any_of(views.begin(), views.end(),
                       [&](const auto& view) { return find_value_index_holder(value, *view) != nullptr; });
}

// NOT X of a row whose X is missing (a comparison of a missing text, a
// missing side of a join) is missing too and selects nothing, as it does
// when NOT is evaluated on the values. The complement of X's rows would
// select it, so it is taken only where it is exact: NOT is pushed through a
// split AND or OR (NOT (A AND B) selects what NOT A OR NOT B selects, a
// missing operand included), a double NOT cancels, a leaf that a value index
// answers is complemented, and any other negated leaf is scanned whole, on
// its values.
std::vector<async::promise<query_results>> plan_negation(const query_core::statement& s, const parsing_context& context,
                                                         const table& t, const expr& operand, const expr& e,
                                                         const data_flow& flow)
{
    // NOT NOT X is planned as X itself, which may again be split or served by an index.
    if (is_not_node(operand)) {
        return plan_index_predicate(s, context, t, *operand.get<query_core::unary_expr>().operand, flow);
    }
    if (is_split_node(operand)) {
        const auto& b = operand.get<query_core::binary_expr>();
        const auto& [left, right] = *b.operands;
        // Pushing NOT down pays off when the two sides can then be planned apart. The swapped
        // expression reads the same columns, so with an overlap it would not be split either; the
        // negation is scanned as a whole below.
        if (!referenced_names_overlap(collect_references(left), collect_references(right))) {
            const binary_op dual = b.op == binary_op::logical_and ? binary_op::logical_or : binary_op::logical_and;
            // NOT (a = 1 AND b = 2) becomes NOT a = 1 OR NOT b = 2. Planning that brings each new
            // NOT back to this function with a smaller operand, so the recursion ends at the
            // leaves.
            const expr pushed =
                query_core::make_binary(dual, query_core::make_unary(query_core::unary_op::logical_not, left),
                                        query_core::make_unary(query_core::unary_op::logical_not, right));
            return plan_index_predicate(s, context, t, pushed, flow);
        }
    }
    std::vector<async::promise<query_results>> plan;
    // A split operand with shared columns fails this test as well, so it takes the scan.
    if (value_index_serves(s, context, t, operand)) {
        // The row count is taken while planning and carried by value; it fixes which rows the
        // complement covers.
        const std::int64_t n = table_row_count(t);
        plan.push_back(plan_leaf(s, context, t, operand, flow)
                           .then([n](query_results r) { return complement_query_results(std::move(r), n); },
                                 impl::evaluation_target()));
        return plan;
    }
    // Scans `e`, the NOT included, not `operand`: the evaluation then sees the missing values and
    // leaves their rows out.
    plan.push_back(plan_scan(leaf_statement_of(e), context, t, e, flow));
    return plan;
}

} // namespace

async::promise<icm::vector<icm::bit_vector>>
compute_filter_rows(parsing_context context, const query_core::statement& leaf, const table& t, const data_flow& flow)
{
    // Failures thrown by the check, the rebinding or the filter call become a failed promise, so
    // callers meet errors in one form.
    try {
        require_operation(static_cast<bool>(flow.compute_filter_bits), "compute_filter_bits");
        const query_core::statement adapted = rebind_statement(leaf, context);
        return flow.compute_filter_bits(adapted.filter, context, t);
    } catch (...) {
        return async::make_error_promise<icm::vector<icm::bit_vector>>(std::current_exception());
    }
}

query_results bit_vectors_to_query_results(icm::vector<icm::bit_vector> bits)
{
    query_results out;
    out.reserve(bits.size());
    for (auto& b : bits) {
        // The kind is named by index, so the entry is built as that alternative without relying on
        // conversion; later steps branch on it.
        out.emplace_back(std::in_place_index<query_result_kind::bit_vector>, std::move(b));
    }
    return out;
}

query_results roarings_to_query_results(icm::vector<icm::roaring> sets)
{
    query_results out;
    out.reserve(sets.size());
    for (auto& s : sets) {
        out.emplace_back(std::in_place_index<query_result_kind::roaring>, std::move(s));
    }
    return out;
}

query_results intersect_query_results(query_results left, query_results right, std::int64_t n)
{
    return combine_query_results(std::move(left), std::move(right), n,
                                 [](icm::bit_vector& x, const icm::bit_vector& y) { x &= y; });
}

query_results unite_query_results(query_results left, query_results right, std::int64_t n)
{
    return combine_query_results(std::move(left), std::move(right), n,
                                 [](icm::bit_vector& x, const icm::bit_vector& y) { x |= y; });
}

// Rewrites each entry in place as a bit vector. It is exact just for operands without missing
// rows, which plan_negation checks before using it.
query_results complement_query_results(query_results operand, std::int64_t n)
{
    for (auto& entry : operand) {
        icm::bit_vector b = filter_result_to_bits(std::move(entry), n);
        auto* words = b.data();
        const std::size_t count = b.word_count();
        for (std::size_t w = 0; w < count; ++w) {
            words[w] = ~words[w];
        }
        // Flipping whole words also sets the unused bits after the last row, and these must be
        // cleared or they would pass for selected rows. With 64-bit words and 70 rows, tail is 6
        // and the last word keeps its low 6 bits. A tail of 0 means the last word is full; masking
        // then would wipe it, as the mask would be 0.
        const std::size_t tail = b.size() % icm::bit_vector::word_bits;
        if (tail != 0 && count != 0) {
            words[count - 1] &= (icm::bit_vector::word_type{1} << tail) - 1;
        }
        entry = query_result(std::in_place_index<query_result_kind::bit_vector>, std::move(b));
    }
    return operand;
}

// The recursive step of planning. A split yields the combination of its two sides' promises, a NOT
// goes to plan_negation, and anything else is a leaf.
std::vector<async::promise<query_results>> plan_index_predicate(const query_core::statement& s,
                                                                const parsing_context& context, const table& t,
                                                                const query_core::expr& e, const data_flow& flow)
{
    std::vector<async::promise<query_results>> plan;
    if (is_split_node(e)) {
        const auto& b = e.get<query_core::binary_expr>();
        const auto& [left, right] = *b.operands;
        // Sides that read a common column stay together and fall through to plan_leaf, where one
        // scan evaluates the whole expression.
        if (!referenced_names_overlap(collect_references(left), collect_references(right))) {
            auto lhs = plan_index_predicate(s, context, t, left, flow);
            auto rhs = plan_index_predicate(s, context, t, right, flow);
            // One row count serves both sides, so their bit vectors come out equally long and can
            // be combined.
            const std::int64_t n = table_row_count(t);
            // Copied out of the node because the continuation may outlive the expression.
            const bool is_and = b.op == binary_op::logical_and;
            // Each side holds one promise, so this runs once and keeps the result at one promise
            // too.
            for (std::size_t i = 0; i < lhs.size() && i < rhs.size(); ++i) {
                plan.push_back(async::combine_on(impl::evaluation_target(), std::move(lhs[i]), std::move(rhs[i]))
                                   .then(
                                       [n, is_and](std::tuple<query_results, query_results> operands) {
                                           auto& [l, r] = operands;
                                           return is_and ? intersect_query_results(std::move(l), std::move(r), n)
                                                         : unite_query_results(std::move(l), std::move(r), n);
                                       },
                                       impl::evaluation_target()));
            }
            return plan;
        }
    } else if (is_not_node(e)) {
        // Both the operand and the whole NOT are passed: the first for pushing down or
        // complementing, the second for the scan that evaluates NOT itself.
        return plan_negation(s, context, t, *e.get<query_core::unary_expr>().operand, e, flow);
    }
    plan.push_back(plan_leaf(s, context, t, e, flow));
    return plan;
}

// The index has to accept the whole lookup, not just belong to the right column;
// supports_text_search decides that.
std::shared_ptr<query_core::index_holder> find_text_index_holder(const query_core::text_search_info& info,
                                                                 const heimdall::dataset_view& view)
{
    return find_index_holder(
        info.column_name, view,
        [](std::uint8_t h) { return h == static_cast<std::uint8_t>(morvenic_core::htype::text); },
        [&](const query_core::index_holder& index) { return index.supports_text_search(info); });
}

std::shared_ptr<query_core::index_holder> find_value_index_holder(const query_core::inverted_index_search_info& info,
                                                                  const heimdall::dataset_view& view)
{
    // The htype test keeps text columns out, so a value lookup on one finds no index and is
    // scanned.
    return find_index_holder(
        info.column_name, view,
        [](std::uint8_t h) {
            return h == static_cast<std::uint8_t>(morvenic_core::htype::generic) ||
                   h == static_cast<std::uint8_t>(morvenic_core::htype::json);
        },
        [&](const query_core::index_holder& index) { return index.answers_lookup(info); });
}

async::promise<query_results> run_predicate_only(const query_core::statement& s, const parsing_context& context,
                                                 const table& t, const data_flow& flow)
{
    const expr where = s.filter.expression();
    auto plan = plan_index_predicate(s, context, t, where, flow);
    // Copied now because the continuation may run after the statement is gone.
    const std::int64_t offset = s.offset;
    const std::int64_t limit = s.limit;
    return async::when_all(std::move(plan), impl::evaluation_target())
        .then(
            [offset, limit](std::vector<query_results> joined) {
                if (joined.empty()) {
                    return query_results{};
                }
                // The plan holds one promise, so the first entry is the whole WHERE.
                return apply_predicate_window(std::move(joined.front()), offset, limit);
            },
            impl::evaluation_target());
}

query_results apply_predicate_window(query_results results, std::int64_t offset, std::int64_t limit)
{
    // Entries keep their kind here, whereas any window turns them into row selections; callers
    // have to handle both.
    if (offset == 0 && limit == query_core::no_limit) {
        return results;
    }
    query_results out;
    out.reserve(results.size());
    for (auto& r : results) {
        const std::int64_t c = filter_result_count(r);
        // The start is held within 0 and the number of selected rows, so a negative offset counts
        // as 0 and one past the end selects nothing. With 10 selected rows, offset 7 and limit 5
        // give start 7 and count 3; offset 12 gives start 10 and count 0.
        const std::int64_t start = std::max<std::int64_t>(0, std::min(offset, c));
        const std::int64_t count = std::max<std::int64_t>(0, std::min(limit, c - start));
        out.emplace_back(std::in_place_index<query_result_kind::row_selection>,
                         filter_result_to_mapping(r, start, count));
    }
    return out;
}

} // namespace sqx::impl
