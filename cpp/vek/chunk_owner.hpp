#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vek/commit_files.hpp"
#include "vek/tensor_meta.hpp"

namespace vek {

// What one commit of a checkout's chain holds for a tensor: the commit id
// (empty for the first commit) and its "chunk_set".
struct commit_chunks {
    std::string commit_id;
    std::unordered_map<std::string, chunk_home> chunk_set;
};

// The position in `chain` (head first) of the commit that owns the chunk:
// the newest whose chunk set lists it, else the last one (the first commit).
std::size_t chunk_owner(const std::vector<commit_chunks>& chain, const std::string& name);

// The path of a chunk of the tensor with `key`, relative to the dataset's
// root. An entry that names another commit or key is read from there; a
// stored commit id or key that could leave its directory fails with
// `vek::dataset_corrupted`.
std::string chunk_path(const std::vector<commit_chunks>& chain, const std::string& key, const std::string& name);

// How a chunk is read: whole, or header first and then sample by sample; a
// chunk of fixed shape needs no shape table per sample.
struct chunk_loading {
    bool whole = false;
    bool fixed_shape = false;
};

// The loading a tensor's metadata calls for, for a chunk of `samples`
// samples holding a tiled row or not. Link tensors never get fixed shape.
chunk_loading loading_for(const tensor_meta& meta, std::int32_t samples, bool tiled) noexcept;

} // namespace vek
