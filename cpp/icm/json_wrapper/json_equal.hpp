#pragma once

#include <rapidjson/fwd.h>

namespace icm {

// Equality of two JSON values as the query language, dictionary arrays and
// `Dict` see it.
//
// At the top level a boolean equals a number when the number is 1 (true) or
// 0 (false), so that `j['flag'] = 1` matches a stored true. Below the top
// level, and for every other pair of kinds, the values are equal when they
// are equal as JSON: the same kind; strings byte for byte; arrays element by
// element; objects with the same number of members, each member of one found
// by name in the other with an equal value, in any order. Numbers compare by
// their exact value whatever their stored form (1, 1.0 and an unsigned 1 are
// equal; -1 never equals 18446744073709551615, and 2^53 + 1 never equals the
// double 2^53).
bool json_equal(const rapidjson::Value& a, const rapidjson::Value& b);

} // namespace icm
