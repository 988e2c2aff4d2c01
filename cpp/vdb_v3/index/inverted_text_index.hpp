#pragma once

// The segmented inverted text index behind the index interface: word
// searches run as one task on the general background queue.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vdb_v3/index/index.hpp"
#include "vdb_v3/inverted_index.hpp"

namespace vdb_v3::impl {

// Index kind 1 only ("HNSW index does not support loading from inverted
// index." otherwise); every segment is read and validated before it returns.
std::shared_ptr<index> make_inverted_index(const std::vector<std::pair<std::string, base::read_buffer>>& segments,
                                           std::int32_t index_kind,
                                           const std::vector<inverted_index_metadata>& metadata);

} // namespace vdb_v3::impl
