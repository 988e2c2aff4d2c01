#pragma once

// The key of ORDER BY and GROUP BY: one comparable value per row, a number,
// a text or a JSON value, made from an array functor.

#include <cstdint>
#include <string>
#include <variant>

#include "icm/json_wrapper/const_json.hpp"
#include "query_core/functor.hpp"
#include "query_core/packed_order_key.hpp"
#include "query_core/prefixed_order_key.hpp"

namespace query_core {

template <>
generic_functor<float> meta_to_generic<float>(const generic_functor<nd::array>& functor);
template <>
generic_functor<std::int64_t> meta_to_generic<std::int64_t>(const generic_functor<nd::array>& functor);
template <>
generic_functor<std::uint64_t> meta_to_generic<std::uint64_t>(const generic_functor<nd::array>& functor);

// The alternatives in order: integer keys (not made from arrays), float
// keys, text keys, JSON keys, then the wide number keys: 64-bit integers,
// doubles and unsigned 64-bit integers, so that ids above 2^24, float64
// values and unsigned ids past 2^63 keep their order; last the packed key
// of several number items and that of several items with a text among them
// (neither ever made from one array).
using order_functor = std::variant<generic_functor<int>, generic_functor<float>, generic_functor<std::string>,
                                   generic_functor<icm::const_json>, generic_functor<std::int64_t>,
                                   generic_functor<double>, generic_functor<std::uint64_t>,
                                   generic_functor<packed_order_key>, generic_functor<prefixed_order_key>>;

// The key of an array functor, chosen by the values' dtype: object (or a
// JSON htype) gives JSON keys, str text keys, int64 64-bit integer keys,
// uint64 unsigned 64-bit keys (no wrap past 2^63), booleans, integers of up
// to 32 bits, int128, float64 and a dtype unknown at compile time double
// keys, the narrower floats float keys. A missing row takes NaN as a double
// or float key (after every value in both directions) and the largest value
// as a 64-bit integer key (last ascending, first descending: that key type
// has no value to spare for it).
// Rows that do not hold exactly one value fail when the key is evaluated:
// "Can't convert array to scalar in ORDER/SAMPLE/GROUP expressions." for
// numbers, "Can't convert list of strings to string in ORDER expression." and
// "Can't convert array to json in ORDER expression." for ragged rows.
order_functor meta_to_order(const generic_functor<nd::array>& functor);

// For a GROUP BY key: 1 for a row whose value is missing, 0 for every other
// row, so that missing rows make one group of their own, apart from the key
// they are given (NaN, the largest value, or the empty text). Not set for
// JSON keys, whose missing rows have a key of their own (null).
generic_functor<int> missing_flags(const generic_functor<nd::array>& functor);

// For an ORDER BY key `key` made from `functor`: its missing flags when the
// key is a 64-bit integer, which has no value to spare for a missing row
// (the rows take the largest value, and the flags tell them from rows that
// hold it); not set for every other key, whose missing rows take NaN.
generic_functor<int> order_missing_flags(const order_functor& key, const generic_functor<nd::array>& functor);

// The keys that `meta_to_order` of an array functor gives, of key type T,
// for values that functor already gave; with `missing`, also the flags that
// `missing_flags` of it gives, taken from the same evaluation and the same
// row reads, so that a GROUP BY key is computed once for both.
template <typename T>
icm::vector<T> keys_of(const nd::array& values, icm::vector<int>* missing = nullptr);

// Whether a functor holds something to evaluate: not the per-row form
// without a callable.
template <typename T>
bool is_set(const generic_functor<T>& f) noexcept
{
    return f.tag() != 0 || static_cast<bool>(std::get<0>(f.value()).function);
}

// Whether an order key is set.
bool has_order(const order_functor& order) noexcept;

// The expression an order key was compiled from.
const expr& order_expression(const order_functor& order) noexcept;

} // namespace query_core
