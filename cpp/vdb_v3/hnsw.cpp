#include "vdb_v3/hnsw.hpp"

#include "distance/exceptions.hpp"
#include "vdb_v3/hnsw_layout.hpp"

namespace vdb_v3::impl {

hnsw<float>::hnsw(const base::read_buffer& buffer, const space<float>& space, const data_source<float>& source,
                  std::uint64_t row_count)
    : hnsw_graph_base(space, source)
    , buffer_(buffer)
{
    const stored_graph stored = parse_stored_graph({buffer_.data(), buffer_.size()});
    capacity_ = row_count >= stored.element_count ? row_count : stored.capacity;
    element_count_.store(stored.element_count);
    M_ = stored.M;
    ef_construction_ = stored.ef_construction;
    level_factor_ = stored.level_factor;
    top_level_ = stored.top_level;
    entry_point_ = stored.entry_point;
    geometry_ = hnsw_geometry::of_links(stored.links_per_level, stored.links_level0);
    level0_ = stored.level0;
    // Every id a search can reach is a stored element, so the markers need
    // no more slots than there are elements, whatever the capacity says.
    visited_ = std::make_unique<visited_pool>(stored.element_count);
    upper_.assign(stored.element_count, nullptr);
    labels_are_ids_ = true;
    for (std::uint64_t id = 0; id < stored.element_count; ++id) {
        if (!stored.upper[id].empty()) {
            upper_[id] = stored.upper[id].data();
        }
        any_deleted_ = any_deleted_ || deleted(static_cast<std::uint32_t>(id));
        labels_are_ids_ = labels_are_ids_ && label_of(static_cast<std::uint32_t>(id)) == static_cast<std::int64_t>(id);
    }
    bind_vectors();
}

void hnsw<float>::writeGraph(std::ostream&) const
{
    throw exception("Hnsw will not have save index.");
}

} // namespace vdb_v3::impl
