/*
 * Reduces rows to truth values, over a whole row or along one axis, and folds constant query
 * expressions to 32-bit numbers.
 */
#include <cstdint>
#include <optional>

#include "nd/kernels/logical.hpp"
#include "nd/reductions/emptiness.hpp"
#include "query_core/constant_number.hpp"
#include "sqx/functions/builtin_factories.hpp"

namespace sqx::impl::functions_parser {

bool all_strict(const nd::array& row)
{
    // An empty row is false here, decided before nd::all is asked.
    if (nd::is_empty(row)) {
        return false;
    }
    return nd::all(row);
}

nd::array all_of(const nd::array& row, std::optional<std::int32_t> axis)
{
    if (axis) {
        return nd::all(row, *axis);
    }
    return nd::array(nd::all(row));
}

nd::array any_of(const nd::array& row, std::optional<std::int32_t> axis)
{
    if (axis) {
        return nd::any(row, *axis);
    }
    return nd::array(nd::any(row));
}

// Keeps the low 32 bits of the 64-bit value and does not fail on overflow: 4294967295 becomes -1
// and 2147483648 becomes -2147483648.
std::int32_t fold_to_int32(const query_core::expr& e)
{
    if (e.tag() == query_core::expr_tag::integer_literal) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(e.get<std::int64_t>()));
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(query_core::constant_number<std::int64_t>(e)));
}

float fold_to_float(const query_core::expr& e)
{
    return static_cast<float>(query_core::constant_number<double>(e));
}

} // namespace sqx::impl::functions_parser
