/*
 * Turns subscript expressions into the forms the compiler works with, and checks shapes before a
 * comparison with a scalar. Both walkers start at the outermost subscript and follow the operands
 * inward until they meet something that is not a subscript; what lies there is not checked. Tensor
 * subscripts accept integers and slices, JSON steps accept keys and single integers, and other
 * forms are refused with parser_error.
 */
#include <algorithm>
#include <cstdint>
#include <string>

#include "sqx/compile/compile_errors.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"

namespace sqx::impl::parsing_helpers {
namespace {

using query_core::expr;
using query_core::expr_tag;

// An omitted part is an empty expression and gives no value, which keeps it distinct from a
// written 0.
std::optional<std::int64_t> slice_part(const expr& e)
{
    if (e.empty()) {
        return std::nullopt;
    }
    if (const auto* v = e.get_if<std::int64_t>()) {
        return *v;
    }
    throw parser_error("Slice bounds must be integer literals.");
}

nd::slice_spec subscript_of(const expr& index)
{
    if (const auto* v = index.get_if<std::int64_t>()) {
        return nd::slice_spec::single_index(*v);
    }
    if (const auto* s = index.get_if<query_core::slice_expr>()) {
        const auto& parts = *s->parts;
        const auto step = slice_part(parts[2]);
        // Only the step gets a default here; the bounds stay unset. So [2:] becomes start 2, no
        // stop and step 1.
        return nd::slice_spec{slice_part(parts[0]), slice_part(parts[1]), step.value_or(1)};
    }
    throw parser_error("Subscripts must be integer literals or slices.");
}

std::string shape_text(const icm::shape& s)
{
    std::string out = "(";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += std::to_string(s[i]);
    }
    return out + ")";
}

// Multiplies the dimensions left after n subscripts: shape (3, 4, 5) with n = 1 gives 20. With no
// dimension left the product is 1, which is how callers recognise a scalar. A negative dimension
// counts as 0, so it cannot wrap to a huge unsigned factor.
std::uint64_t volume_after(const icm::shape& s, std::size_t n)
{
    std::uint64_t v = 1;
    for (std::size_t i = n; i < s.size(); ++i) {
        v *= static_cast<std::uint64_t>(std::max<std::int64_t>(s[i], 0));
    }
    return v;
}

} // namespace

subscript_list subscript_indices(const expr& e)
{
    subscript_list out;
    const expr* current = &e;
    for (;;) {
        if (const auto* index = current->get_if<query_core::index_expr>()) {
            for (const auto& i : *index->indices) {
                out.push_back(subscript_of(i));
            }
            current = index->operand.get();
        } else if (current->holds<query_core::key_expr>()) {
            throw parser_error("String subscript can be applied to Json data only.");
        } else if (current->holds<query_core::dynamic_index_expr>()) {
            throw parser_error("Dynamic indexing is not supported.");
        } else {
            return out;
        }
    }
}

json_steps json_path(const expr& e)
{
    json_steps steps;
    const expr* current = &e;
    for (;;) {
        if (const auto* key = current->get_if<query_core::key_expr>()) {
            steps.emplace_back(*key->key);
            current = key->operand.get();
        } else if (const auto* index = current->get_if<query_core::index_expr>()) {
            // One bracket with several indices, such as [1, 2], is refused like a slice, since a
            // JSON step selects one element.
            if (index->indices->size() != 1) {
                throw parser_error("Slicing can't be applied to Json data.");
            }
            const expr& i = index->indices->front();
            if (i.holds<query_core::slice_expr>()) {
                throw parser_error("Slicing can't be applied to Json data.");
            }
            const auto* position = i.get_if<std::int64_t>();
            if (position == nullptr) {
                throw parser_error("JSON subscripts must be keys or integer literals.");
            }
            steps.emplace_back(*position);
            current = index->operand.get();
        } else if (current->holds<query_core::dynamic_index_expr>()) {
            throw parser_error("Dynamic indexing is not supported.");
        } else {
            // Steps were gathered from the outside in: c['x'][2] yields 2, then 'x', and the
            // reversal gives the order in which the value is descended.
            std::reverse(steps.begin(), steps.end());
            return steps;
        }
    }
}

// Refuses only what the column's shape bounds already rule out. The largest shape decides whether
// the subscripted column is scalar; the smallest decides whether some row might still be.
void check_scalar_comparison(const heimdall::column_view& column, const subscript_list& subscripts,
                             const icm::shape& value_shape)
{
    const std::size_t n = subscripts.size();
    const icm::shape max = column.max_shape();
    if (max.size() < n) {
        throw shape_mismatch("Tensor '" + column.name() + "' with max shape " + shape_text(max) +
                             " can't be subscripted " + std::to_string(n) + " times.");
    }
    // Any shape of volume 1 counts as scalar, so (1, 1) passes as well as ().
    const bool value_scalar = volume_after(value_shape, 0) == 1;
    if (volume_after(max, n) == 1) {
        if (!value_scalar) {
            throw shape_mismatch("Scalar tensor '" + column.name() + "' can't be compared to value with shape " +
                                 shape_text(value_shape) + ".");
        }
        return;
    }
    const icm::shape min = column.min_shape();
    // Max shape (10) with min shape (1) passes, because a row may hold one element; with min shape
    // (5) a scalar value is refused below. A non-scalar value is let through here without
    // comparing shapes.
    if (min.size() < n || !value_scalar || volume_after(min, n) == 1) {
        return;
    }
    throw shape_mismatch("Non-scalar tensor '" + column.name() + "' can't be compared to scalar value.");
}

} // namespace sqx::impl::parsing_helpers
