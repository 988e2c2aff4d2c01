#pragma once

// Turning the row ids a lookup found into the row sets the query engine
// reads: positions in the container's current row order.

#include <cstdint>
#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "morvenic/index/inverted/posting/block_lookup.hpp"

namespace morvenic::impl {

class data_container_base;
class row_id_index;

// Rows the blocks cover whose values an update replaced: the blocks'
// matches of `ids` are dropped, and element i of `found` (the rows among
// them whose current values part i's searches match) is added to part i's
// row set instead.
struct replaced_matches {
    icm::vector<std::uint64_t> ids;
    std::vector<row_ids> found;
};

// One row set per part: the positions of the row ids of the part's searches
// and of element i of `unindexed` (for part i; `unindexed` may be shorter)
// that the container still holds, with `replaced` laid over them. Ids of
// deleted rows are left out; duplicates collapse. The conversion reads the
// row-id index under the container's state lock, on a background worker.
async::promise<icm::vector<icm::roaring>> merge_row_id_parts(std::shared_ptr<data_container_base> owner,
                                                             std::vector<std::vector<row_ids_promise>> parts,
                                                             async::promise<std::vector<row_ids>> unindexed,
                                                             async::promise<replaced_matches> replaced);

// The same for part searches that may give their matches as block
// position bits.
async::promise<icm::vector<icm::roaring>> merge_part_matches(std::shared_ptr<data_container_base> owner,
                                                             std::vector<std::vector<part_matches_promise>> parts,
                                                             async::promise<std::vector<row_ids>> unindexed,
                                                             async::promise<replaced_matches> replaced);

// The same conversion, done now; the caller holds the state lock.
[[nodiscard]] icm::vector<icm::roaring> row_ids_to_row_sets(const row_id_index& ids,
                                                            const std::vector<std::size_t>& counts,
                                                            std::vector<row_ids>& found,
                                                            std::vector<row_ids>& unindexed);
[[nodiscard]] icm::vector<icm::roaring> part_matches_to_row_sets(const row_id_index& ids,
                                                                 const std::vector<std::size_t>& counts,
                                                                 std::vector<part_matches>& found,
                                                                 std::vector<row_ids>& unindexed);

} // namespace morvenic::impl
