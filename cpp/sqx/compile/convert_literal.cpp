/*
 * Reads a literal of a query expression as a number, text or JSON value for a comparison, and
 * throws when the expression is no fitting literal. literal_of and text_literal take the column's
 * index in the context, which serves their error messages and, in literal_of, the class labels
 * that class_index turns into positions. json_literal needs no column and throws
 * query_core::expr_error where the others throw parser_error.
 */
#include "sqx/compile/convert_literal.hpp"

#include <algorithm>

#include "morvenic_core/types/type_kind.hpp"
#include "query_core/exception.hpp"
#include "sqx/compile/exception.hpp"

namespace sqx::impl::parsing_helpers {
namespace {

const std::string& column_name(std::int32_t column, const parsing_context& ctx)
{
    // `column` has to be an index into ctx.columns. A negative one becomes a huge std::size_t in
    // the cast, so at() throws std::out_of_range for it as for one past the end.
    return ctx.columns.at(static_cast<std::size_t>(column))->name();
}

bool is_class_label(std::int32_t column, const parsing_context& ctx)
{
    return ctx.columns.at(static_cast<std::size_t>(column))->htype() ==
           static_cast<std::uint8_t>(morvenic_core::htype::class_label);
}

} // namespace

// The names are looked up by the column's name, the key of class_names. Matching is exact and the
// first of equal names wins: among cat, dog, bird the text dog gives 1. A column without an entry
// fails with the same error as an unknown class.
std::int32_t class_index(const std::string& text, std::int32_t column, const parsing_context& ctx)
{
    const std::string& name = column_name(column, ctx);
    const auto found = ctx.class_names.find(name);
    if (found != ctx.class_names.end()) {
        const auto& names = found->second;
        const auto it = std::find(names.begin(), names.end(), text);
        if (it != names.end()) {
            return static_cast<std::int32_t>(it - names.begin());
        }
    }
    throw parser_error("'" + text + "' is not valid value for tensor \"" + name + "\"");
}

literal_number literal_of(const query_core::expr& e, std::int32_t column, const parsing_context& ctx,
                          bool unsigned_target)
{
    using query_core::expr_tag;
    switch (e.tag()) {
    case expr_tag::float_literal: return literal_number::of_float(e.get<double>());
    case expr_tag::integer_literal: return literal_number::of_integer(e.get<std::int64_t>());
    case expr_tag::string_literal: {
        const auto& text = e.get<std::string>();
        if (is_class_label(column, ctx)) {
            return literal_number::of_integer(class_index(text, column, ctx));
        }
        throw parser_error("Can't convert string '" + text + "' to numeric value.");
    }
    case expr_tag::unary: {
        const auto& u = e.get<query_core::unary_expr>();
        if (u.op != query_core::unary_op::negate) {
            throw parser_error("Can't get value of the expression");
        }
        // Tested before the operand is looked at, so even -0 is refused for an unsigned target.
        if (unsigned_target) {
            throw parser_error("Can't apply unary minus on unsigned number.");
        }
        // Negations are undone from the inside out: for a minus over -5 the inner call returns -5
        // and this one turns it into 5.
        return literal_of(*u.operand, column, ctx, unsigned_target).negated();
    }
    default:
        throw parser_error("Only literal values can be compared with tensor \"" + column_name(column, ctx) + "\".");
    }
}

std::string text_literal(const query_core::expr& e, std::int32_t column, const parsing_context& ctx)
{
    if (const auto* text = e.get_if<std::string>()) {
        return *text;
    }
    throw parser_error("Can't compare text tensor \"" + column_name(column, ctx) + "\" with non string value.");
}

icm::const_json json_literal(const query_core::expr& e)
{
    using query_core::expr_tag;
    switch (e.tag()) {
    case expr_tag::float_literal: return icm::const_json(e.get<double>());
    // std::int64_t is long on some platforms and long long on others; the cast gives the
    // constructor the same type on all of them.
    case expr_tag::integer_literal: return icm::const_json(static_cast<long long>(e.get<std::int64_t>()));
    case expr_tag::string_literal: return icm::const_json(e.get<std::string>());
    case expr_tag::column: throw query_core::expr_error("Tensor should be on the left side of the expression");
    case expr_tag::unary:
        if (e.get<query_core::unary_expr>().op == query_core::unary_op::negate) {
            throw query_core::expr_error("Can't apply minus on string.");
        }
        throw query_core::expr_error("Can't get value of the expression");
    default: throw query_core::expr_error("Only literal values can be compared with JSON values.");
    }
}

} // namespace sqx::impl::parsing_helpers
