/*
 * Decides which commit's directory holds a chunk file and how that chunk should be loaded.
 * chunk_path uses chunk_owner to search the commit chain, then lets the entry it finds redirect
 * the path to another commit or key. loading_for is independent of the chain and works from tensor
 * metadata alone.
 */
#include "vek/chunk_owner.hpp"

#include "vek/errors.hpp"
#include "vek/version_control.hpp"

namespace vek {

namespace {

// A chunk given this sample count is loaded whole whatever its metadata says.
constexpr std::int32_t whole_chunk_samples = 2147483647;

// loading_for keeps these codes out of the fixed-shape form.
bool variable_dtype(std::uint8_t dtype) noexcept
{
    return dtype == 11 || dtype == 12 || dtype == 13 || dtype == 17;
}

} // namespace

std::size_t chunk_owner(const std::vector<commit_chunks>& chain, const std::string& name)
{
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (chain[i].chunk_set.contains(name)) {
            return i;
        }
    }
    // An empty chain also yields 0, which is no valid position, so callers must rule that out
    // before indexing.
    return chain.empty() ? 0 : chain.size() - 1;
}

std::string chunk_path(const std::vector<commit_chunks>& chain, const std::string& key, const std::string& name)
{
    if (!is_plain_name(name)) {
        throw dataset_corrupted("chunk name is not a file name");
    }
    if (chain.empty()) {
        return tensor_directory({}, key) + "chunks/" + name;
    }
    const auto& owner = chain[chunk_owner(chain, name)];
    const auto entry = owner.chunk_set.find(name);
    if (entry != owner.chunk_set.end() && !entry->second.commit_id.empty()) {
        // An entry may name only a commit; the tensor's own key then applies.
        const auto& stored_key = entry->second.key.empty() ? key : entry->second.key;
        if (!is_relative_key(stored_key)) {
            throw dataset_corrupted("tensor key is not a relative directory");
        }
        return tensor_directory(commit_directory(entry->second.commit_id), stored_key) + "chunks/" + name;
    }
    return tensor_directory(commit_directory(owner.commit_id), key) + "chunks/" + name;
}

chunk_loading loading_for(const tensor_meta& meta, std::int32_t samples, bool tiled) noexcept
{
    chunk_loading out;
    if (meta.is_link) {
        // For links a tiled row does not force whole loading, unlike below.
        out.whole = meta.chunk_compression != 0 || samples == whole_chunk_samples;
        return out;
    }
    out.whole = tiled || samples == whole_chunk_samples || meta.chunk_compression != 0;
    out.fixed_shape = !tiled && !meta.is_sequence && !variable_dtype(meta.dtype) && meta.sample_compression == 0 &&
                      meta.chunk_compression == 0 && !meta.min_shape.empty() && meta.min_shape == meta.max_shape &&
                      meta.htype != 14;
    return out;
}

} // namespace vek
