#include <utility>

#include "nd/contains.hpp"
#include "nd/dynamic_transformed_array_2.hpp"
#include "sqx/builtin_factories.hpp"
#include "sqx/functor_generation.hpp"

namespace sqx::impl::functions_parser {
namespace {

struct contains_row {
    nd::array operator()(nd::array a, nd::array b) const { return nd::array(nd::contains(a, b)); }
};

// Row i: nd::contains(row i of x, row i of v), computed when read.
array_functor element_wise_contains(const query_core::function_expr& call, parsing_context& ctx)
{
    const auto& arguments = query_core::function_arguments(call);
    array_functor x = parsing_helpers::generate_functor(arguments.at(0), ctx);
    array_functor v = parsing_helpers::generate_functor(arguments.at(1), ctx);
    const nd::type type(nd::dtype::boolean, x.type().shape());
    return parsing_helpers::range_functor(
        [x = std::move(x), v = std::move(v)](morvenic_core::sample_range range, const query_core::data_map& data,
                                             std::int64_t k) {
            nd::array b = v(range, data, k);
            nd::array a = x(range, data, k);
            return nd::impl::make_dynamic_transformed_array_2(std::move(a), std::move(b), contains_row{});
        },
        query_core::expr(call), type, morvenic_core::htype::generic, false);
}

} // namespace

array_functor contains_(const query_core::function_expr& call, parsing_context& ctx)
{
    return element_wise_contains(call, ctx);
}

} // namespace sqx::impl::functions_parser
