#pragma once

#include <cstdint>

namespace morvenic_core {

// How a chunk datafile reader reaches its chunk. A partial reader fetches the
// chunk header once and then only the byte ranges a request needs; a
// whole-chunk reader fetches the complete chunk once and answers every later
// request from memory. Chunk-compressed datafiles can only be read whole.
enum class chunk_access_mode : std::uint8_t {
    partial,
    whole_chunk,
};

} // namespace morvenic_core
