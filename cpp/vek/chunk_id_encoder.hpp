#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vek {

// One chunk of a tensor: its id and the last row it holds.
struct chunk_id_entry {
    std::uint64_t chunk_id = 0;
    std::int64_t last_row = 0;
};

// The contents of a tensor's "chunks_index/unsharded": entries ordered by
// last row; consecutive entries with the same last row are the tiles of one
// sample.
struct chunk_id_encoder {
    std::string version = "4.7.4";
    std::vector<chunk_id_entry> entries;
};

// Where a row lives: the chunk's sample count, the row's index inside it and
// the chunk's name.
struct chunk_location {
    std::int32_t samples = 0;
    std::uint32_t local_index = 0;
    std::string chunk_name;
};

// Fills `encoder` from the whole bytes of the index file. A file shorter
// than its header gives no entries; a trailing incomplete pair is ignored.
void read_chunk_id_encoder(chunk_id_encoder& encoder, std::span<const std::uint8_t> bytes);

// The chunk of `row`; `part` picks a tile of a tiled sample (0 otherwise).
// Callers look up rows below the tensor's length, which the entries cover.
chunk_location chunk_id_encoder_lookup(const chunk_id_encoder& encoder, std::int64_t row, std::int64_t part = 0);

// The chunk id in lowercase hexadecimal without leading zeros.
std::string chunk_name_from_id(const chunk_id_entry& entry);

// Whether a stored format version is later than 2.7.5 (the first version
// whose chunk index carries an integer width byte).
bool version_after_2_7_5(const std::string& version);

} // namespace vek
