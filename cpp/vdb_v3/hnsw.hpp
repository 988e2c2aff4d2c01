#pragma once

// The read-only HNSW graph: a view over stored graph bytes, made when an
// index is opened. It copies no graph bytes and never changes, so any number
// of threads may search it at once.

#include <cstdint>

#include "base/read_buffer.hpp"
#include "vdb_v3/hnsw_graph_base.hpp"

namespace vdb_v3::impl {

template <typename T>
class hnsw;

template <>
class hnsw<float> final : public hnsw_graph_base {
public:
    // Validates `buffer` (see parse_stored_graph) and keeps it alive. The
    // capacity becomes `row_count` when that covers every stored element,
    // else the stored capacity stays.
    hnsw(const base::read_buffer& buffer, const space<float>& space, const data_source<float>& source,
         std::uint64_t row_count);

    // Read-only graphs are never written: the index converts them first.
    void writeGraph(std::ostream& out) const override;

    const base::read_buffer& stored_bytes() const noexcept { return buffer_; }

private:
    bool may_hold_deleted() const noexcept override { return any_deleted_; }

    base::read_buffer buffer_;
    bool any_deleted_ = false;
};

} // namespace vdb_v3::impl
