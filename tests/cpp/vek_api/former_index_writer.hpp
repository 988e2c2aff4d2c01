#pragma once

// Test-only: former-format datasets with an embedding tensor and the vector
// indexes stored beside it, the graphs built by the HNSW graph code and the
// other files written from the layout's own definitions.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vek/former_writer.hpp"

namespace former_index_writer {

using former_writer::bytes;
using put_function = std::function<void(const std::string& path, const bytes& data)>;

// The stored bytes of one graph over rows of `dimension` floats.
std::string hnsw_graph(const std::vector<float>& rows, int dimension, int metric, int M = 16,
                       int ef_construction = 200);

struct partition {
    std::string name;
    std::uint64_t start;
    std::uint64_t end;
};

// A partition list document as the layout writes it.
std::string partition_list(const std::vector<partition>& partitions);

struct stored_index {
    std::string id;
    std::string distance;              // "cosine_similarity", "l2_norm", "inner_product"
    std::vector<partition> partitions; // empty: one plain graph
};

// The first commit's "dataset_meta.json" listing `key`, its tensor_meta.json
// (float32 rows of `dimension`, the descriptors of `indexes`), its chunks
// (`rows_per_chunk` rows each) with their index, and each index's objects
// below "<key>/vdb_indexes/".
void write_embedding_tensor(const put_function& put, const std::string& key, const std::vector<float>& rows,
                            int dimension, const std::vector<stored_index>& indexes, std::size_t rows_per_chunk);

bytes text_bytes(const std::string& text);

} // namespace former_index_writer
