/*
 * Builds the functors for three built-in query functions: the row's number, the keys of a JSON
 * value, and the positions of a row's nonzero elements. The last two compile their argument once
 * when the factory runs, then evaluate it for a whole batch and build one result per row through
 * the helpers in the anonymous namespace. Because those results differ in length from row to row,
 * they are gathered into a dynamic array.
 */
#include <cstdint>
#include <utility>

#include "icm/bit_vector.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/reductions/emptiness.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/functions/builtin_factories.hpp"

namespace sqx::impl::functions_parser {
namespace {

using parsing_helpers::generate_functor;
using parsing_helpers::range_functor;
using parsing_helpers::row_functor;
using query_core::data_map;

const query_core::expr& only_argument(const query_core::function_expr& call)
{
    return query_core::function_arguments(call).at(0);
}

nd::array keys_of(const nd::array& row)
{
    // The row is evaluated before it is tested, since the null check and the dict read below need
    // the actual value. A null row gives an empty list of keys, so it still fills its place in the
    // batch.
    const nd::array value = nd::eval(row);
    if (value.is_null()) {
        return nd::make_string_vector_array({});
    }
    const icm::vector<std::string> keys = value.value<nd::dict>(0).keys();
    nd::string_list strings(keys.begin(), keys.end());
    return nd::make_string_vector_array(std::move(strings));
}

nd::array nonzero_positions(const nd::array& row)
{
    // A scalar row has no first dimension to read, so it counts as one element and yields either
    // [0] or nothing. For a row [0, 5, 0, 7], m is 4, bits 1 and 3 are set, and the result is [1,
    // 3].
    const std::uint64_t m = row.ndim() == 0 ? 1 : static_cast<std::uint64_t>(row.shape()[0]);
    icm::bit_vector bits(m);
    nd::nonzero(row, bits.view());
    icm::vector<std::int64_t> positions;
    for (const std::size_t j : bits.set_bits()) {
        positions.push_back(static_cast<std::int64_t>(j));
    }
    return nd::impl::make_vector_array(std::move(positions));
}

} // namespace

array_functor row_number_(const query_core::function_expr& call, parsing_context&)
{
    return row_functor(
        [](const morvenic_core::sample& s) {
            // The sample's row counts from the start of its batch, so the batch offset turns it
            // into a row of the column: row 3 of a batch at offset 500 gives 503. Without a batch
            // the row stands as it is.
            const std::int64_t offset = s.batch == nullptr ? 0 : s.batch->offset;
            return nd::array(static_cast<std::int64_t>(s.row) + offset);
        },
        query_core::expr(call), nd::type(nd::dtype::int64, icm::shape{}), morvenic_core::htype::generic, false);
}

array_functor keys_(const query_core::function_expr& call, parsing_context& ctx)
{
    array_functor x = generate_functor(only_argument(call), ctx);
    // The dtype is checked while the query is compiled, so a non-JSON argument fails before a row
    // is read.
    if (x.dtype() != nd::dtype::object) {
        throw parser_error("Function \"KEYS\" can be called only on json value.");
    }
    const nd::type type(nd::dtype::str, x.type().shape());
    return range_functor(
        [x = std::move(x)](morvenic_core::sample_range range, const data_map& data, std::int64_t k) {
            const nd::array a = x(range, data, k);
            const std::uint64_t n = a.size();
            icm::vector<nd::array> rows;
            rows.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                rows.push_back(keys_of(a[i]));
            }
            return nd::impl::make_dynamic_array(std::move(rows));
        },
        query_core::expr(call), type, morvenic_core::htype::text, false);
}

array_functor nonzero_(const query_core::function_expr& call, parsing_context& ctx)
{
    array_functor x = generate_functor(only_argument(call), ctx);
    return range_functor(
        [x = std::move(x)](morvenic_core::sample_range range, const data_map& data, std::int64_t k) {
            const nd::array a = x(range, data, k);
            // An empty batch returns here, before its first dimension is read as the number of
            // rows.
            if (nd::is_empty(a)) {
                return nd::impl::make_vector_array(icm::vector<std::int64_t>{});
            }
            const auto n = static_cast<std::uint64_t>(a.shape()[0]);
            icm::vector<nd::array> rows;
            rows.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                rows.push_back(nonzero_positions(a[i]));
            }
            return nd::impl::make_dynamic_array(std::move(rows));
        },
        query_core::expr(call), nd::type(nd::dtype::int64, icm::shape{-1}), morvenic_core::htype::generic, false);
}

} // namespace sqx::impl::functions_parser
