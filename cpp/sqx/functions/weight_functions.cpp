/*
 * Compiles calls whose arguments are condition and weight pairs into a functor that gives one
 * float per row of a range. Both entry points share one template and differ only in how a row's
 * held weights combine, by sum or by maximum. Compilation happens once per call; the functor owns
 * the compiled conditions and runs each of them over every range it is given.
 */
#include <cstdint>
#include <utility>
#include <vector>

#include "nd/reductions/emptiness.hpp"
#include "nd/values/exceptions.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/functions/builtin_factories.hpp"

namespace sqx::impl::functions_parser {
namespace {

struct weighted_condition {
    array_functor condition;
    float weight = 0;
};

// A scalar has no first dimension to count, so it throws instead of reading shape()[0].
std::uint64_t row_count(const nd::array& c)
{
    if (c.ndim() == 0) {
        throw nd::invalid_operation("Can't get size of scalar array.");
    }
    return static_cast<std::uint64_t>(c.shape()[0]);
}

// A row's truth: its first element; a missing or empty row holds nothing.
bool holds(const nd::array& row)
{
    if (row.is_null() || row.is_null_value() || nd::is_empty(row)) {
        return false;
    }
    return row.value<bool>(0);
}

template <reduce_type R>
array_functor weight_function(const query_core::function_expr& call, parsing_context& ctx)
{
    std::vector<weighted_condition> conditions;
    for (const auto& [condition, weight] : query_core::function_argument_pairs(call)) {
        array_functor compiled = parsing_helpers::generate_functor(condition, ctx);
        // The weight is folded to a constant here, so it cannot vary by row.
        conditions.push_back({std::move(compiled), fold_to_float(weight)});
    }
    return parsing_helpers::range_functor(
        [conditions = std::move(conditions)](morvenic_core::sample_range range, const query_core::data_map& data,
                                             std::int64_t k) {
            const std::size_t n = range.size();
            // Zero is the result of a row on which no condition holds, and the floor of the
            // maximum: a lone held weight of -2 sums to -2 but has maximum 0.
            icm::vector<float> totals(n, 0.0F);
            for (const auto& entry : conditions) {
                const nd::array c = entry.condition(range, data, k);
                // A condition over the missing side of a join holds on no row.
                if (c.is_null()) {
                    continue;
                }
                // Rows past the range are never written.
                const std::uint64_t rows = std::min<std::uint64_t>(row_count(c), n);
                // A condition with fewer rows than the range leaves the later totals as they were:
                // 3 rows against n = 5 touch only totals 0 to 2.
                for (std::uint64_t i = 0; i < rows; ++i) {
                    const float v = (holds(c[i]) ? 1.0F : 0.0F) * entry.weight;
                    if constexpr (R == reduce_type::sum) {
                        // Held weights 2 and 0.5 give 2.5 here, and 2 in the maximum branch.
                        totals[i] = v + totals[i];
                    } else if (v > totals[i]) {
                        totals[i] = v;
                    }
                }
            }
            return nd::impl::make_float_vector_array(std::move(totals));
        },
        query_core::expr(call), nd::type(nd::dtype::float32, icm::shape{}), morvenic_core::htype::generic, false);
}

} // namespace

array_functor sum_weight_(const query_core::function_expr& call, parsing_context& ctx)
{
    return weight_function<reduce_type::sum>(call, ctx);
}

array_functor max_weight_(const query_core::function_expr& call, parsing_context& ctx)
{
    return weight_function<reduce_type::maximum>(call, ctx);
}

} // namespace sqx::impl::functions_parser
