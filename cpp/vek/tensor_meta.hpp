#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "icm/json_wrapper/const_simd_json.hpp"

namespace vek {

// One vector or text index stored with a tensor.
struct vdb_index_meta {
    std::string id;
    std::int32_t type = 0;     // 0 "hnsw", 1 "inverted_index"
    std::int32_t distance = 0; // 0 none, 1 "l2_norm", 2 "inner_product", 3 "cosine_similarity"
    std::int32_t partitions = 0;
    std::int32_t M = 16;
    std::int32_t efConstruction = 200;
    std::int32_t bloom_filter_size = 100000;
    std::int32_t segment_size = 26214400;
};

// Htype codes the adapter chooses its column kinds by.
namespace htype {
inline constexpr std::uint8_t embedding = 16;
inline constexpr std::uint8_t text = 18;
inline constexpr std::uint8_t generic = 19;
inline constexpr std::uint8_t json = 22;
inline constexpr std::uint8_t absent = 26;
} // namespace htype

// What "tensor_meta.json" says of one tensor in one commit.
struct tensor_meta {
    std::string version;
    bool is_link = false;
    bool is_sequence = false;
    std::uint8_t htype = htype::absent;
    std::uint8_t dtype = 17;
    std::optional<std::int64_t> max_chunk_size;
    std::uint8_t sample_compression = 0;
    std::uint8_t chunk_compression = 0;
    std::vector<std::uint32_t> min_shape; // empty: no shape
    std::vector<std::uint32_t> max_shape;
    std::int64_t length = -1; // -1 until the file has been read
    std::vector<std::string> links;
    std::vector<vdb_index_meta> vdb_indexes;
};

// Fills `meta` from the file's JSON value; `name` is the tensor's name in the
// dataset (a name containing "embedding" makes the tensor an embedding).
// Unknown htype, dtype and compression names log a warning under "morvenic"
// and take fallback codes; a value of the wrong JSON type throws the JSON
// library's error, with the fields read so far kept.
void read_tensor_meta(tensor_meta& meta, const std::string& name, const icm::const_simd_json& value);

// The htype code of a stored name; 19 for names not in the table.
std::uint8_t htype_from_name(std::string_view name) noexcept;

std::string shape_tensor_name(const std::string& key);
std::string info_tensor_name(const std::string& key);

} // namespace vek
