#pragma once

// The values of a relational index search converted to a key type, so that
// the lookup finds exactly the rows the same comparison finds without the
// index: a literal is compared with the column by its exact value. A
// fraction never equals an integer key, range bounds round towards the
// inside of the range, bounds beyond the key type's range clamp to it, and
// a value no key can equal or bound is no lookup at all.

#include <vector>

#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "query_core/search_requests.hpp"

namespace morvenic::impl {

template <typename T>
struct typed_lookup {
    icm::vector<T> values;
    query_core::relational_operator op = query_core::relational_operator::equal;
};

// The lookups that answer `op` over one value array of a search (a scalar,
// or the listed values; the lower bound first for between): one per value
// for equal, at most one for the other operators, none when no key can
// match. Strict comparisons over integer keys become inclusive ones. A
// value of dtype str, object or bytes throws nd::non_numeric_dtype.
template <typename T>
std::vector<typed_lookup<T>> typed_lookups(const nd::array& values, query_core::relational_operator op);

} // namespace morvenic::impl
