#pragma once

#include <cstddef>

#include "icm/index_mapping.hpp"

// Bulk reads of a selection's entries for readers of many positions at once:
// each kind is walked as a whole, so a merged or chained selection costs no
// search or dispatch over the kinds per entry.
namespace icm {

// Writes entries [first, end) of `m` to `out`, in order; `end` must not pass
// m.size(). The same values as m[first] ... m[end - 1].
template <typename V>
void copy_entries(const index_mapping_t<V>& m, std::size_t first, std::size_t end, V* out);

// out[i] = m[in[i]] for i below n; every in[i] must lie in [0, m.size()).
// `in` and `out` may be the same array.
template <typename V>
void map_entries(const index_mapping_t<V>& m, const V* in, std::size_t n, V* out);

} // namespace icm
