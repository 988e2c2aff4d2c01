#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "icm/json_wrapper/const_simd_json.hpp"

namespace vek {

// One tensor a commit lists: its name in the dataset and its storage key.
struct listed_tensor {
    std::string name;
    std::string key;
};

// The tensors of "dataset_meta.json", visible and hidden, in file order.
struct dataset_meta {
    std::vector<listed_tensor> tensors;
    std::vector<listed_tensor> hidden_tensors;
};

// Reads "dataset_meta.json". A tensor's name is that of the first
// "tensor_names" member whose value is its key, else the key itself. Keys
// name directories, so one that could leave its commit directory (a part
// that is empty, "." or "..", or a backslash) fails with
// `vek::dataset_corrupted`; grouped keys keep their '/'.
dataset_meta read_dataset_meta(const icm::const_simd_json& value);

// The directory of a tensor's files inside its commit directory.
std::string tensor_directory(const std::string& commit_directory, const std::string& key);

// Where a chunk of a commit lies: the commit id and key of its file (empty
// for the record's own).
struct chunk_home {
    std::string commit_id;
    std::string key;
};

// Reads the comma-separated "chunk_set" text; the first item of a name wins.
void read_chunk_set(std::unordered_map<std::string, chunk_home>& set, std::string_view text);

// The sequence index of a sequence tensor.
struct sequence_entry {
    std::uint64_t value = 0;
    std::uint32_t last_row = 0;
};
struct sequence_encoder {
    std::string version = "4.7.4";
    std::vector<sequence_entry> entries;
};

// Reads "sequence_index/unsharded": the version replaces the encoder's and
// the entries are appended; a trailing remainder is ignored.
void read_sequence_encoder(sequence_encoder& encoder, std::span<const std::uint8_t> bytes);

// Whether a stored name can be used as one path component.
bool is_plain_name(std::string_view name) noexcept;

// Whether a stored key is a relative path of plain names joined by '/'.
bool is_relative_key(std::string_view key) noexcept;

} // namespace vek
