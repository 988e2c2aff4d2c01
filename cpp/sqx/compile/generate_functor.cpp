/*
 * Compiles an expression tree into an array_functor by switching on the node's tag and calling
 * itself for operands. Literals become functors that return a fixed value, columns become
 * selections from the batch, and unary operators wrap the functor of their operand. Binary
 * operators, BETWEEN, subscripts and function calls go to their own generators. The parsing
 * context is changed during the walk: compiling a column stores its position in current_column,
 * and a string literal compiled later reads it to decide whether it names a class label. The order
 * in which operands are compiled therefore affects the result.
 */
#include <cstdint>
#include <string>
#include <utility>

#include "icm/index_mapping.hpp"
#include "morvenic_core/types/type.hpp"
#include "morvenic_core/types/type_kind.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kernels/negate.hpp"
#include "nd/kinds/repeated_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/subscript.hpp"
#include "query_core/array_literal.hpp"
#include "sqx/compile/convert_literal.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/row_operators.hpp"

namespace sqx::impl::parsing_helpers {
namespace {

using query_core::expr;
using query_core::expr_tag;

// Only null_read uses this, as the htype of a read that has no column behind it.
constexpr auto htype_unknown = static_cast<morvenic_core::htype>(26);

// A per-row functor whose every call returns the same value.
array_functor constant_functor(const expr& e, nd::array value, nd::type type)
{
    return row_functor([value = std::move(value)]() { return value; }, e, std::move(type),
                       morvenic_core::htype::generic);
}

// The rows of a batch column a range selects, sharing the column's values.
// A range of one row keeps its row dimension.
nd::array select_rows(const nd::array& column, const icm::index_mapping_t<long>& rows)
{
    using mapping = icm::index_mapping_t<long>;
    if (rows.kind() == mapping::single_index_kind) {
        // Row 5 becomes the slice 5:6:1, a batch of one row. The bare index would drop the row
        // dimension, and code that takes size() as the number of rows would then count something
        // else.
        const long r = rows.single_value();
        return nd::subscript(column, mapping::slice(r, r + 1, 1));
    }
    return nd::subscript(column, rows);
}

array_functor column_read(const expr& e, std::int32_t position, const heimdall::column_view& column)
{
    // Only the position is captured, not the column view. The batch is indexed with it at
    // evaluation, so batches must hold their columns in the order of ctx.columns.
    return range_functor(
        [position](morvenic_core::sample_range range) {
            return select_rows(range.batch->columns[static_cast<std::size_t>(position)].data, range.indices);
        },
        e, column_type(column), static_cast<morvenic_core::htype>(column.htype()), true);
}

array_functor null_read(const expr& e)
{
    // The result is one null array for the whole range, whatever its length, and not one null per
    // row.
    return range_functor([](morvenic_core::sample_range) { return nd::array(); }, e,
                         nd::type(nd::dtype::unknown, icm::shape{}), htype_unknown, false);
}

array_functor string_literal(const expr& e, const std::string& text, parsing_context& ctx)
{
    // This is the position left by the column compiled last. A negative or too large value means
    // there is no such column, and the literal is then plain text.
    const std::int32_t current = ctx.current_column;
    if (current >= 0 && static_cast<std::size_t>(current) < ctx.columns.size()) {
        const auto& column = *ctx.columns[static_cast<std::size_t>(current)];
        if (column.htype() == static_cast<std::uint8_t>(morvenic_core::htype::class_label)) {
            // The label's text is turned into its class index once, at compile time, so rows are
            // compared as int32 numbers. If class_index gives 3 for 'cat', the functor returns 3
            // for every row.
            const std::int32_t index = class_index(text, current, ctx);
            const nd::array value(index);
            return row_functor([value](const morvenic_core::sample&) { return value; }, e,
                               nd::type(nd::dtype::int32, column_type(column).shape()),
                               morvenic_core::htype::class_label, false);
        }
    }
    return range_functor(
        [value = nd::make_string_array(text)](morvenic_core::sample_range range) {
            // The single string made at compile time is repeated once per row of the range, so
            // that the result has as many rows as a column read over the same range.
            return nd::impl::make_dynamic_repeated_array(value, range.size());
        },
        e, nd::type(nd::dtype::str, icm::shape{}), morvenic_core::htype::text, false);
}

array_functor parameter(const expr& e, std::int32_t index, const parsing_context& ctx)
{
    // The outer dimension holds the parameter sets and the inner one the parameters of a set. With
    // [[1, 2], [3, 4]] and index 1, the constants are 2 and 4, one per set.
    const nd::array& p = ctx.parameters;
    // Each test guards the next, since p[0] exists only when there is at least one set. A negative
    // index turns into a very large unsigned number, -1 into 4294967295, and fails the last
    // comparison.
    const bool usable = !p.is_null() && p.ndim() > 0 && p.size() > 0 && p[0].ndim() > 0 &&
                        static_cast<std::uint64_t>(static_cast<std::uint32_t>(index)) < p[0].size();
    if (!usable) {
        throw parser_error("Please specify correct parameter value.");
    }
    array_functor::constants c;
    const std::uint64_t sets = p.size();
    c.values.reserve(sets);
    for (std::uint64_t s = 0; s < sets; ++s) {
        const nd::array set = p[s];
        // A later set shorter than the first has no value for this
        // parameter: refused rather than read past its end.
        if (set.ndim() == 0 || static_cast<std::uint64_t>(index) >= set.size()) {
            throw parser_error("Please specify correct parameter value.");
        }
        c.values.push_back(set[static_cast<std::uint64_t>(index)]);
    }
    c.expression = e;
    // front() is valid because a usable parameter array has at least one set. The dtype of the
    // first set's value is declared for all of them.
    c.type = nd::type(c.values.front().dtype(), icm::shape{});
    c.htype = morvenic_core::htype::generic;
    return c;
}

using unary_function = nd::array (*)(nd::array);

array_functor unary_operator(const expr& e, const expr& operand, unary_function f, parsing_context& ctx)
{
    array_functor inner = generate_functor(operand, ctx);
    // Logical not keeps this type as it is. Negation may change the dtype below, but not the
    // shape.
    nd::type type = inner.type();
    // The negation of bool and unsigned values is signed: the declared dtype
    // is what the values will be, or ORDER BY -u would read the negated keys
    // as unsigned numbers.
    if (f == &nd::negate && nd::negation_dtype(type.dtype()) != type.dtype()) {
        type = nd::type(nd::negation_dtype(type.dtype()), type.shape());
    }
    // Read before inner is moved into the lambda, after which it must not be used.
    const auto htype = inner.htype();
    return range_functor([inner = std::move(inner), f](morvenic_core::sample_range range,
                                                       const query_core::data_map& data,
                                                       std::int64_t k) { return f(inner(range, data, k)); },
                         e, type, htype, false);
}

// Defined further down, in the second unnamed namespace. Both blocks are the same namespace within
// this source file, so declaration and definition name one function.
array_functor is_null(const expr& e, const expr& operand, parsing_context& ctx);

array_functor list_constant(const expr& e, const query_core::list_expr& list)
{
    nd::array value = array_literal_to_array(list);
    // The type must be built before the next line moves the value away. A null value has no shape
    // to ask for, so it gets an empty one.
    nd::type type(value.dtype(), value.is_null() ? icm::shape{} : value.shape());
    return constant_functor(e, std::move(value), std::move(type));
}

} // namespace

nd::dtype column_dtype(const heimdall::column_view& column)
{
    return column.type().element_type().dtype();
}

nd::type column_type(const heimdall::column_view& column)
{
    // This is the type of one row: its shape leaves out the row dimension, which the arrays
    // produced at evaluation do have.
    return column.type().element_type();
}

// An empty expression gives a default functor instead of an error, while STAR and a bare slice are
// refused with a parser_error.
array_functor generate_functor(const expr& e, parsing_context& ctx)
{
    switch (e.tag()) {
    case expr_tag::float_literal:
        return constant_functor(e, nd::array(e.get<double>()), nd::type(nd::dtype::float64, icm::shape{}));
    case expr_tag::integer_literal:
        return constant_functor(e, nd::array(e.get<std::int64_t>()), nd::type(nd::dtype::int64, icm::shape{}));
    case expr_tag::boolean_literal:
        return constant_functor(e, nd::array(e.get<bool>()), nd::type(nd::dtype::boolean, icm::shape{}));
    case expr_tag::array_constant: {
        const nd::array& value = e.get<nd::array>();
        return constant_functor(e, value, nd::type(value.dtype(), icm::shape{}));
    }
    case expr_tag::string_literal: return string_literal(e, e.get<std::string>(), ctx);
    case expr_tag::star: throw parser_error("STAR is not supported.");
    case expr_tag::parameter: return parameter(e, e.get<query_core::parameter_expr>().index, ctx);
    case expr_tag::column: {
        // Tested before the name is looked up, so in this mode an unknown column raises no error
        // here, and current_column keeps the value it had before.
        if (ctx.options.null_column_reads != 0) {
            return null_read(e);
        }
        const std::int32_t position = find_column(e, ctx);
        // Stored for literals compiled after this column: in label = 'cat' the text can be
        // resolved against the labels of that column only if the column side is compiled first.
        ctx.current_column = position;
        return column_read(e, position, *ctx.columns[static_cast<std::size_t>(position)]);
    }
    case expr_tag::function: return generate_function_call(e, ctx);
    case expr_tag::unary: {
        const auto& u = e.get<query_core::unary_expr>();
        switch (u.op) {
        case query_core::unary_op::logical_not: return unary_operator(e, *u.operand, nd::logical_not, ctx);
        case query_core::unary_op::negate: return unary_operator(e, *u.operand, nd::negate, ctx);
        case query_core::unary_op::is_null: return is_null(e, *u.operand, ctx);
        }
        // Reached only when op holds a value outside the three operators, since each case returns.
        return array_functor();
    }
    case expr_tag::binary: return generate_binary_operator(e, ctx);
    case expr_tag::ternary:
        if (e.get<query_core::ternary_expr>().op != query_core::ternary_op::between) {
            throw std::bad_variant_access();
        }
        return generate_between(e, ctx);
    case expr_tag::list: return list_constant(e, e.get<query_core::list_expr>());
    case expr_tag::index:
    // The outermost node of a chain such as x[1][2] takes care of the whole chain, because the
    // generator starts from subscript_base(e) and does not compile the inner index nodes one by
    // one.
    case expr_tag::key: return generate_array_index_static(e, ctx);
    case expr_tag::dynamic_index: return generate_array_index_dynamic(e, ctx);
    case expr_tag::slice: throw parser_error("SLICE is not supported.");
    case expr_tag::empty: return array_functor();
    }
    // Reached when the tag matches none of the cases. The switch has no default, so a compiler can
    // warn when a new tag is left out.
    throw parser_error("Invalid sql state.");
}

namespace {

array_functor is_null(const expr& e, const expr& operand, parsing_context& ctx)
{
    array_functor inner = generate_functor(operand, ctx);
    // Built before inner is moved into either lambda. The result is bool with the operand's shape.
    nd::type type(nd::dtype::boolean, inner.type().shape());
    // The declared dtype decides at compile time how nulls are recognised: object values go
    // through json_null_rows, other values through null_rows.
    if (inner.dtype() == nd::dtype::object) {
        return range_functor(
            [inner = std::move(inner)](morvenic_core::sample_range range, const query_core::data_map& data,
                                       std::int64_t k) { return json_null_rows(inner(range, data, k)); },
            e, std::move(type), morvenic_core::htype::generic, true);
    }
    return range_functor([inner = std::move(inner)](morvenic_core::sample_range range, const query_core::data_map& data,
                                                    std::int64_t k) { return null_rows(inner(range, data, k)); },
                         e, std::move(type), morvenic_core::htype::generic, false);
}

} // namespace

} // namespace sqx::impl::parsing_helpers
