#pragma once

#include <cstdint>

#include "morvenic_core/datafile/datafile_format.hpp"
#include "nd/values/type.hpp"

namespace morvenic_core {

// The format a column's new datafile is written in, from the column's
// element type and storage settings:
// - sequence rows of a non-struct element type: sequenceChunk, with both
//   compressions and `is_sequence` set;
// - otherwise, without compressions, an array-like element type (a struct
//   schema, dtype object, or a shape in any form but the scalar one):
//   chunkV2;
// - otherwise: the chunk format with both compressions and `is_sequence`
//   equal to the sequence flag.
// The compressions come in the order the column's datafile settings hold
// them: sample compression first.
datafile_format choose_datafile_format(const nd::type& element_type, std::uint8_t sample_compression,
                                       std::uint8_t chunk_compression, bool is_sequence);

} // namespace morvenic_core
