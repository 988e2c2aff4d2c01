#pragma once

// The value lookups of the JSON index over the groups of one leaf path,
// kept apart from the index holder: they work on copies of the groups and
// never touch the holder's block list.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "async/promise.hpp"
#include "icm/index_mapping.hpp"
#include "icm/vector.hpp"
#include "morvenic/index/inverted/posting/posting_groups.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "query_core/search_requests.hpp"

namespace morvenic::impl {

// One group of one block: the block's rows (position in the block to row
// id) and the group's index data.
struct json_group {
    icm::index_mapping_t<std::uint64_t> rows;
    std::shared_ptr<const inverted_hmaps_t> data;
    // Segments held in memory rather than stored (for rows a search reads
    // from the column): searched as the stored ones are, without a load.
    std::shared_ptr<const std::vector<posting_group_samples>> held;
};

// The groups of the searched path by their dtype, in block order.
using json_groups = std::map<nd::dtype, std::vector<json_group>>;

// Loads one posting segment: its keys and, per key, its block positions.
using json_segment_loader = std::function<async::promise<std::tuple<nd::array, nd::array>>(const inverted_data_t&)>;

using json_row_ids = icm::vector<std::uint64_t>;

// For one query value (a scalar, an array of elements, or the two bounds of
// between), the lookups whose row ids together are the rows a scan selects
// for `op`. Values compare as the query language compares JSON values: a
// bool is the number 0 or 1, numbers by their exact value across the int64,
// uint64 and float64 groups (so `a = 1.5` finds no int64 key, `a < 1.5` is
// `a <= 1` there, and a negative bound never wraps on uint64 keys), texts
// byte-wise, every text before every number, NaN after every number. An
// operator outside 0 to 5 selects nothing. Objects and arrays are no leaves:
// rows holding one at the path are never found.
std::vector<async::promise<json_row_ids>> json_value_lookups(const json_groups& groups,
                                                             query_core::relational_operator op, const nd::array& value,
                                                             const json_segment_loader& load);

} // namespace morvenic::impl
