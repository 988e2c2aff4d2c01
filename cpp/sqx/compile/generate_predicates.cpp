/*
 * Compiles IN and BETWEEN into predicates that test a whole range of rows and return one bool per
 * row. Both first ask json_target whether the tested operand is a path into a JSON column; if it
 * is, the constants are kept as JSON values. Otherwise with_element_type supplies the element type
 * T of the column, and the constants are converted to T once, at compile time, so that evaluation
 * compares values of one type. The finished predicate is moved into shared, constant storage, and
 * the column's data is read from the batch at each evaluation.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/convert_literal.hpp"
#include "sqx/compile/element_types.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/json_predicates.hpp"

namespace sqx::impl::parsing_helpers {
namespace {

using query_core::expr;

// A row predicate evaluated over a whole range at once: one bool per row.
// The predicate object is shared by every copy of the functor.
template <typename P>
struct range_predicate {
    // Copying the functor copies only this pointer, not the value sets behind it. The predicate is
    // const because the copies share it.
    std::shared_ptr<const P> predicate;
    // The default is not a valid position and must be replaced before the first call, which uses
    // it as an index into the batch's columns.
    std::int32_t column = -1;

    nd::array operator()(morvenic_core::sample_range range, const query_core::data_map&, std::int64_t k) const
    {
        // The column is passed whole together with the row indices, so the selected rows need not
        // be gathered into an array of their own first.
        const nd::array& values = range.batch->columns[static_cast<std::size_t>(column)].data;
        return nd::impl::make_vector_array(predicate->test_rows(values, range.indices, k));
    }
};

template <typename P>
array_functor predicate_functor(P predicate, std::int32_t column, const expr& e, nd::type type)
{
    return range_functor(range_predicate<P>{std::make_shared<const P>(std::move(predicate)), column}, e,
                         std::move(type), morvenic_core::htype::generic, false);
}

nd::type bool_type_of(const heimdall::column_view& column)
{
    return nd::type(nd::dtype::boolean, column_type(column).shape());
}

operand operand_of(const expr& value, const parsing_context& ctx)
{
    // For x[1][2] this holds the position of x and the subscripts 1 and 2. The context is const
    // here and current_column is not set, which is why the literal conversions below are given the
    // column explicitly.
    operand op;
    op.column = find_column(query_core::subscript_base(value), ctx);
    op.subscripts = subscript_indices(value);
    return op;
}

// The values of the column's type a number equals; a value the type cannot
// hold is in no row. The values a floating literal equals on a 64-bit column
// are a few thousand at most (those rounding to one double).
template <typename T>
void insert_equal_values(value_set<T>& set, const literal_number& n)
{
    // Several integers can equal one floating literal. On an int64 column 9007199254740992.0
    // equals both 9007199254740992 and 9007199254740993, because the second rounds to the same
    // double.
    const equal_values<T> r = equal_range<T>(n);
    if (r.empty) {
        return;
    }
    if constexpr (compares_as_double_v<T>) {
        // The counter is wider than T on purpose. When high is the largest value of T, a counter
        // of type T would overflow on the last step and the loop could not end properly.
        for (__int128 v = r.low; v <= static_cast<__int128>(r.high); ++v) {
            set.insert(static_cast<T>(v));
        }
    } else {
        set.insert(r.low);
    }
}

// A parameter's element as the number it holds, read without narrowing.
literal_number parameter_number(const nd::array& x)
{
    const nd::dtype d = x.dtype();
    if (d == nd::dtype::float16 || d == nd::dtype::bfloat16 || d == nd::dtype::float32 || d == nd::dtype::float64) {
        return literal_number::of_float(x.template value<double>(0));
    }
    // A 128-bit integer holds both negative int64 values and uint64 values above the int64
    // maximum, so neither sign nor size is lost before the number is matched to the column's type.
    return literal_number::of_integer(x.template value<__int128>(0));
}

template <typename T>
value_set<T> literal_set(const query_core::expr_vector& items, std::int32_t column, const parsing_context& ctx)
{
    value_set<T> set;
    for (const expr& item : items) {
        if constexpr (std::is_same_v<T, std::string>) {
            set.insert(text_literal(item, column, ctx));
        } else {
            // A literal that T cannot hold adds nothing to the set and raises no error here, so
            // the other items of the list still count.
            insert_equal_values(set, literal_of(item, column, ctx, is_unsigned_element_v<T>));
        }
    }
    // Sealing comes after the last insert and before the set is handed to a predicate;
    // parameter_sets keeps the same order.
    set.seal();
    return set;
}

template <typename T>
std::vector<value_set<T>> parameter_sets(std::int32_t index, const parsing_context& ctx)
{
    // The dimensions are parameter sets, parameters, and values of one parameter. For [[[1, 2]],
    // [[3]]] and index 0 the result is the two sets {1, 2} and {3}, in the order of the parameter
    // sets.
    const nd::array& p = ctx.parameters;
    const auto i = static_cast<std::uint64_t>(static_cast<std::uint32_t>(index));
    const bool usable =
        !p.is_null() && p.is_dynamic() && p.ndim() >= 3 && p.size() > 0 && p[0].ndim() > 0 && i < p[0].size();
    if (!usable) {
        if constexpr (std::is_same_v<T, std::string>) {
            throw parser_error("In operator requires requires array as input.");
        } else {
            throw parser_error("In operator requires array as input.");
        }
    }
    std::vector<value_set<T>> sets;
    sets.reserve(p.size());
    for (std::uint64_t s = 0; s < p.size(); ++s) {
        const nd::array set = p[s];
        // The test above looked only at the first parameter set. Each set is checked again because
        // a later one may be shorter or of another form.
        if (!set.is_dynamic() || set.ndim() < 2 || i >= set.size()) {
            throw parser_error("In operator requires array as parameter.");
        }
        const nd::array values = set[i];
        // This reference is used only within the current pass of the loop. The reserve above also
        // keeps the vector from reallocating as sets are added.
        value_set<T>& out = sets.emplace_back();
        const auto add = [&](const nd::array& x) {
            if constexpr (std::is_same_v<T, std::string>) {
                out.insert(std::string(row_text(x)));
            } else {
                insert_equal_values(out, parameter_number(x));
            }
        };
        // A parameter given as a single value and not a list counts as a list of one.
        if (values.ndim() == 0) {
            add(values);
        } else {
            for (std::uint64_t k = 0; k < values.size(); ++k) {
                add(values[k]);
            }
        }
        out.seal();
    }
    return sets;
}

bool is_json_column(const heimdall::column_view& column)
{
    return column.htype() == static_cast<std::uint8_t>(morvenic_core::htype::json);
}

// The JSON column and path a compared operand names; nothing when the
// operand is not a path into a JSON column, which sends the caller to the
// typed form. A plain column is told apart without an exception: every
// query comparing one with a list or a range passes here.
std::optional<std::pair<std::int32_t, json_steps>> json_target(const expr& operand, const parsing_context& ctx)
{
    // An unknown column is not hidden by the catch: the caller goes on to operand_of, which
    // repeats the lookup outside any try block, and the error leaves from there.
    try {
        const std::int32_t column = find_column(query_core::subscript_base(operand), ctx);
        if (!is_json_column(*ctx.columns[static_cast<std::size_t>(column)])) {
            return std::nullopt;
        }
        return std::pair{column, json_path(operand)};
    } catch (const parser_error&) {
        return std::nullopt;
    }
}

template <typename P>
struct json_range_predicate {
    // There is no column member as in range_predicate, because the JSON predicate carries its own
    // column and path.
    std::shared_ptr<const P> predicate;

    nd::array operator()(morvenic_core::sample_range range, const query_core::data_map&, std::int64_t) const
    {
        return nd::impl::make_vector_array(json_test_rows(*predicate, range));
    }
};

template <typename P>
array_functor json_predicate_functor(P predicate, const expr& e, nd::type type)
{
    return range_functor(json_range_predicate<P>{std::make_shared<const P>(std::move(predicate))}, e, std::move(type),
                         morvenic_core::htype::generic, false);
}

} // namespace

array_functor generate_in_operator(const expr& e, parsing_context& ctx)
{
    const auto& b = e.get<query_core::binary_expr>();
    const expr& left = b.operands->first;
    const expr& right = b.operands->second;
    auto json = json_target(left, ctx);
    if (json) {
        const auto& items = *right.get<query_core::list_expr>().elements;
        std::vector<icm::const_json> values;
        values.reserve(items.size());
        for (const expr& item : items) {
            values.push_back(json_literal(item));
        }
        in<icm::const_json> predicate;
        // Only the path is moved out of the pair. The column number in json->first stays valid and
        // is read again below.
        predicate.path = std::move(json->second);
        predicate.values = icm::const_json::make_array(values);
        predicate.column = json->first;
        return json_predicate_functor(std::move(predicate), e,
                                      bool_type_of(*ctx.columns[static_cast<std::size_t>(json->first)]));
    }
    operand op = operand_of(left, ctx);
    const auto& column = *ctx.columns[static_cast<std::size_t>(op.column)];
    nd::type type = bool_type_of(column);
    const auto& items = *right.get<query_core::list_expr>().elements;
    // In x IN (?) the single parameter stands for the whole list of values. With more than one
    // item, each item is converted as a literal of its own.
    const bool parameter_form = items.size() == 1 && items.front().holds<query_core::parameter_expr>();
    // The lambda moves op and type into the result, so it must run once only, for the one element
    // type chosen.
    return with_element_type(column_dtype(column), [&]<typename T>(std::type_identity<T>) {
        in<T> predicate;
        if (parameter_form) {
            predicate.sets = parameter_sets<T>(items.front().get<query_core::parameter_expr>().index, ctx);
        } else {
            predicate.sets.push_back(literal_set<T>(items, op.column, ctx));
        }
        // Copied before op is moved on the next line, because predicate_functor still needs it.
        const std::int32_t position = op.column;
        predicate.operand = std::move(op);
        return predicate_functor(std::move(predicate), position, e, std::move(type));
    });
}

array_functor generate_between(const expr& e, parsing_context& ctx)
{
    // The operands are the tested value, the lower limit and the upper limit, in that order.
    const auto& operands = *e.get<query_core::ternary_expr>().operands;
    auto json = json_target(operands[0], ctx);
    if (json) {
        between<icm::const_json> predicate;
        predicate.low = json_literal(operands[1]);
        predicate.high = json_literal(operands[2]);
        predicate.path = std::move(json->second);
        predicate.column = json->first;
        return json_predicate_functor(std::move(predicate), e,
                                      bool_type_of(*ctx.columns[static_cast<std::size_t>(json->first)]));
    }
    operand op = operand_of(operands[0], ctx);
    const auto& column = *ctx.columns[static_cast<std::size_t>(op.column)];
    nd::type type = bool_type_of(column);
    return with_element_type(column_dtype(column), [&]<typename T>(std::type_identity<T>) {
        between<T> predicate;
        if constexpr (std::is_same_v<T, std::string>) {
            predicate.low = text_literal(operands[1], op.column, ctx);
            predicate.high = text_literal(operands[2], op.column, ctx);
        } else {
            // The side matters when a limit is not a value of T. For x BETWEEN 2.5 AND 7.5 on an
            // integer column the matching values are 3 to 7, so the lower limit has to act as 3
            // and the upper one as 7.
            const auto low =
                bound_value<T>(literal_of(operands[1], op.column, ctx, is_unsigned_element_v<T>), bound_side::lower);
            const auto high =
                bound_value<T>(literal_of(operands[2], op.column, ctx, is_unsigned_element_v<T>), bound_side::upper);
            predicate.low = low.value;
            predicate.high = high.value;
            // One limit alone can rule out every row, as a lower limit of 300 does on an unsigned
            // 8-bit column, so either flag is enough.
            predicate.empty = low.empty || high.empty;
        }
        // Must stay ahead of the move of op below, since it reads the subscripts.
        check_scalar_comparison(column, op.subscripts, icm::shape{});
        const std::int32_t position = op.column;
        predicate.operand = std::move(op);
        return predicate_functor(std::move(predicate), position, e, std::move(type));
    });
}

} // namespace sqx::impl::parsing_helpers
