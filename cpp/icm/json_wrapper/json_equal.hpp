#pragma once

#include <rapidjson/fwd.h>

namespace icm {

// The order of JSON values that the query language (ORDER BY, GROUP BY,
// joins), dictionary arrays and `Dict` share: -1, 0 or 1 as `a` orders
// before, with or after `b`. It is a strict weak order whose equivalence is
// `json_equal`, so sorting, grouping and matching never disagree.
//
// At the top level a boolean is the number 0 (false) or 1 (true): it equals
// and orders with numbers by value, and with every other kind it sorts where
// numbers do. Below the top level, and between any other pair of kinds, the
// kinds order null < false < true < object < array < string < number.
// Within a kind: objects by member count, then by their members sorted by
// name (a name, then its value), so member order never matters; arrays by
// length, then element by element; strings byte-wise (unsigned bytes, all of
// the text, a proper prefix first); numbers by their exact value whatever
// their stored form (1, 1.0 and an unsigned 1 are equivalent; 2^53 + 1 orders
// after the double 2^53), with a NaN after every other number and equivalent
// to another NaN.
int json_compare(const rapidjson::Value& a, const rapidjson::Value& b);

// Equality of two JSON values: `json_compare(a, b) == 0`. So `j['flag'] = 1`
// matches a stored true, while [true] and [1] differ.
bool json_equal(const rapidjson::Value& a, const rapidjson::Value& b);

} // namespace icm
