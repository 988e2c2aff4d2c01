/*
 * Turns the element list of an ARRAY[...] constructor into a constant array. The first element
 * picks the route: a string literal leads to the string conversion, a nested constructor to
 * nested(), and anything else to a flat float32 array. nested() and numeric_array_literal_to_array
 * call each other, so the recursion goes as deep as the constructors do. Flat values are read by
 * numeric_array_literal_values, which tries a short path before is_number and number_value. No
 * state is kept between calls, and an element that does not fit ends the conversion with an
 * exception.
 */
#include "query_core/array_literal.hpp"

#include <string>

#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/constant_number.hpp"
#include "query_core/exception.hpp"
#include "query_core/expr_text.hpp"

namespace sqx::impl {
namespace {

using query_core::expr;
using query_core::expr_tag;

// Needs an expression that holds a column_expr, since get throws for another kind; both callers
// test the tag first. The column case in numeric_array_literal_values has no break and relies on
// this not returning.
[[noreturn]] void tensor_name_element(const expr& e)
{
    throw query_core::expr_error("ARRAY element can't contain tensor name. If you meant to use string literals, use "
                                 "single quotes. Passed tensor name: \"" +
                                 e.get<query_core::column_expr>().name + "\"");
}

// Looks through any number of negations, so -(-3) counts as a number while NOT TRUE does not.
bool is_number(const expr& e)
{
    switch (e.tag()) {
    case expr_tag::float_literal:
    case expr_tag::integer_literal:
    case expr_tag::boolean_literal: return true;
    case expr_tag::unary: {
        const auto& u = e.get<query_core::unary_expr>();
        return u.op == query_core::unary_op::negate && is_number(*u.operand);
    }
    default: return false;
    }
}

// The element must have passed is_number: the unary branch below does not look at the operator,
// and NOT TRUE would otherwise read as -1.
float number_value(const expr& e)
{
    // Booleans are settled here because constant_number has no case for them and would throw.
    if (const auto* b = e.get_if<bool>()) {
        return *b ? 1.0F : 0.0F;
    }
    if (const auto* u = e.get_if<query_core::unary_expr>(); u != nullptr && u->operand->holds<bool>()) {
        return u->operand->get<bool>() ? -1.0F : 0.0F;
    }
    return static_cast<float>(query_core::constant_number<double>(e));
}

// The list must not be empty, because rows.front() is read below; the caller returns early for
// that case.
nd::array nested(const query_core::expr_vector& elements)
{
    icm::vector<nd::array> rows;
    rows.reserve(elements.size());
    for (const auto& element : elements) {
        const auto* inner = element.get_if<query_core::list_expr>();
        if (inner == nullptr) {
            throw query_core::expr_error("ARRAY element can't be converted to literal: \"" +
                                         query_core::expr_to_text(element) + "\"");
        }
        rows.push_back(numeric_array_literal_to_array(*inner));
    }
    // Rows of one shape become one contiguous array.
    const icm::shape first = rows.front().shape();
    // ARRAY[ARRAY[1, 2], ARRAY[3, 4]] has two rows of shape {2} and becomes one array of shape {2,
    // 2}; with ARRAY[3] as the second row the shapes differ and the result is dynamic.
    bool uniform = !rows.front().is_dynamic();
    for (const auto& row : rows) {
        uniform = uniform && !row.is_dynamic() && row.shape() == first;
    }
    if (!uniform) {
        return nd::impl::make_dynamic_array(std::move(rows));
    }
    // The rows can be read as float because the numeric conversion builds its non-dynamic results
    // as float32. They are appended in order, which matches extents that start with the row count.
    icm::vector<float> values;
    for (const auto& row : rows) {
        const auto data = row.typed_data<float>();
        values.insert(values.end(), data.begin(), data.end());
    }
    icm::vector<std::int64_t> extents{static_cast<std::int64_t>(rows.size())};
    extents.insert(extents.end(), first.begin(), first.end());
    return nd::impl::make_vector_array_with_shape(
        std::move(values), icm::shape(std::span<const std::int64_t>(extents.data(), extents.size())));
}

} // namespace

nd::array array_literal_to_array(const query_core::list_expr& list)
{
    const auto& elements = *list.elements;
    if (elements.empty()) {
        return nd::make_empty_array(nd::dtype::float32, icm::shape{0});
    }
    // Later elements are not looked at here: ARRAY['a', 1] fails inside the string conversion and
    // ARRAY[1, 'a'] inside the numeric one.
    if (elements.front().tag() == expr_tag::string_literal) {
        return string_array_literal_to_array(list);
    }
    return numeric_array_literal_to_array(list);
}

nd::array string_array_literal_to_array(const query_core::list_expr& list)
{
    const auto& elements = *list.elements;
    nd::string_list strings;
    // A leading empty expression also stands for no elements, and whatever follows it is ignored.
    if (!elements.empty() && elements.front().empty()) {
        return nd::make_string_vector_array(std::move(strings));
    }
    strings.reserve(elements.size());
    for (const auto& element : elements) {
        if (const auto* text = element.get_if<std::string>()) {
            strings.push_back(*text);
            continue;
        }
        if (element.tag() == expr_tag::column) {
            tensor_name_element(element);
        }
        const auto* call = element.get_if<query_core::function_expr>();
        throw query_core::expr_error("ARRAY element should contain same type. Expected string but got: \"" +
                                     (call != nullptr ? call->name : query_core::expr_to_text(element)) + "\"");
    }
    return nd::make_string_vector_array(std::move(strings));
}

icm::vector<float> numeric_array_literal_values(const query_core::list_expr& list)
{
    const auto& elements = *list.elements;
    const std::size_t count = elements.size();
    // Every slot is written before the vector is returned.
    icm::vector<float> values(count, boost::container::default_init);
    float* const out = values.data();
    for (std::size_t i = 0; i < count; ++i) {
        const expr& element = elements[i];
        // Plain literals and one negation of one: the value at once.
        switch (element.tag()) {
        case expr_tag::float_literal: out[i] = static_cast<float>(*element.get_if<double>()); continue;
        // Going through double keeps the rounding equal to that of number_value: 16777217 becomes
        // 16777216 on either path.
        case expr_tag::integer_literal:
            out[i] = static_cast<float>(static_cast<double>(*element.get_if<std::int64_t>()));
            continue;
        case expr_tag::unary: {
            const auto& u = *element.get_if<query_core::unary_expr>();
            if (u.op != query_core::unary_op::negate) {
                break;
            }
            if (const auto* d = u.operand->get_if<double>()) {
                out[i] = static_cast<float>(-*d);
                continue;
            }
            // Converting before negating means the smallest 64-bit integer cannot overflow.
            if (const auto* n = u.operand->get_if<std::int64_t>()) {
                out[i] = static_cast<float>(-static_cast<double>(*n));
                continue;
            }
            break;
        }
        default: break;
        }
        // Booleans and repeated negations get here through the breaks above, as does everything
        // that is not a number.
        if (is_number(element)) {
            out[i] = number_value(element);
            continue;
        }
        // Nothing is converted from here on; the switch picks the message. In ARRAY[1, ARRAY[2]]
        // the inner constructor falls to the default case.
        switch (element.tag()) {
        case expr_tag::string_literal:
            throw query_core::expr_error(
                "ARRAY element should contain same type. Expected numeric type but got string: \"" +
                element.get<std::string>() + "\"");
        case expr_tag::column: tensor_name_element(element);
        default:
            throw query_core::expr_error("ARRAY element can't be converted to literal: \"" +
                                         query_core::expr_to_text(element) + "\"");
        }
    }
    return values;
}

nd::array numeric_array_literal_to_array(const query_core::list_expr& list)
{
    const auto& elements = *list.elements;
    if (elements.empty()) {
        return nd::make_empty_array(nd::dtype::float32, icm::shape{0});
    }
    if (elements.front().tag() == expr_tag::list) {
        return nested(elements);
    }
    return nd::impl::make_vector_array(numeric_array_literal_values(list));
}

} // namespace sqx::impl
