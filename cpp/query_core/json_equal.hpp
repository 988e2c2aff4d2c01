#pragma once

#include <cstdint>

// The query language's JSON equality is the one of the containers, so that
// queries, dictionary comparisons of arrays and `Dict` agree.
#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/json_equal.hpp"
#include "nd/values/array.hpp"

namespace sqx::impl {

using icm::json_equal;

// Equality of two JSON values (icm::json_equal): at the top level a bool
// equals a number that is 1 (true) or 0 (false); otherwise the values must be
// of one kind and equal as JSON (numbers by their exact value, objects in any
// member order, nested bools never equal to numbers).
bool json_equal(const icm::const_json& a, const icm::const_json& b);

// The strict weak order of JSON values (icm::json_compare) whose equivalence
// is json_equal: ORDER BY, GROUP BY and join keys sort with it. A top-level
// bool is the number 0 or 1 and sorts with numbers; other kinds by the rank
// null < false < true < object < array < string < number; objects by size,
// then by their members sorted by name; arrays by size, then element by
// element; strings byte-wise; numbers by exact value.
bool json_less(const icm::const_json& a, const icm::const_json& b);

// -1, 0 or 1: json_less(a, b), json_equal(a, b), json_less(b, a).
std::int32_t json_compare(const icm::const_json& a, const icm::const_json& b);

// A numeric (or bool) scalar as a JSON number (or bool) in a document of its
// own: floats as doubles, integers as integers of their value. An int128
// beyond the 64-bit ranges becomes the nearest double. str, object and bytes
// throw nd::non_numeric_dtype.
icm::const_json scalar_to_json(const nd::array& scalar);

// -1, 0 or 1: how a JSON value orders against a numeric scalar.
std::int32_t compare_json_with_scalar(const icm::const_json& j, const nd::array& scalar);

} // namespace sqx::impl
