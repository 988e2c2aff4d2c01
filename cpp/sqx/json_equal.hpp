#pragma once

#include <cstdint>

// The query language's JSON equality is the one of the containers, so that
// queries, dictionary comparisons of arrays and `Dict` agree.
#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/json_equal.hpp"
#include "nd/array.hpp"

namespace sqx::impl {

using icm::json_equal;

// Equality of two JSON values: at the top level a bool equals a number that
// is 1 (true) or 0 (false); otherwise the values must be of one kind and
// equal as JSON (numbers by their exact value, objects in any member order,
// nested bools never equal to numbers).
bool json_equal(const icm::const_json& a, const icm::const_json& b);

// The strict order of JSON values: a bool and a number compare as numbers
// (false 0, true 1); other values of different kinds by the rank null <
// false < true < object < array < string < number. Objects and arrays order
// by size first, then member by member (name, then value) or element by
// element; strings byte-wise (unsigned, a prefix first); numbers exactly when
// both are held as int32, uint32, int64 or uint64, else as doubles.
bool json_less(const icm::const_json& a, const icm::const_json& b);

// 0 when json_equal, else -1 when json_less, else 1.
std::int32_t json_compare(const icm::const_json& a, const icm::const_json& b);

// A numeric (or bool) scalar as a JSON number (or bool) in a document of its
// own: floats as doubles, integers as integers of their value. An int128
// beyond the 64-bit ranges becomes the nearest double. str, object and bytes
// throw nd::non_numeric_dtype.
icm::const_json scalar_to_json(const nd::array& scalar);

// -1, 0 or 1: how a JSON value orders against a numeric scalar.
std::int32_t compare_json_with_scalar(const icm::const_json& j, const nd::array& scalar);

} // namespace sqx::impl
