#pragma once

#include <cstdint>
#include <variant>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic_core/types/records.hpp"
#include "nd/values/type.hpp"

// The layout of one datafile and its JSON description.
namespace morvenic_core {

// The first chunk layout.
struct chunk_datafile_format {
    nd::type type;
    std::uint8_t chunk_compression = 0;
    std::uint8_t sample_compression = 0;
    bool is_sequence = false;

    friend bool operator==(const chunk_datafile_format&, const chunk_datafile_format&) = default;
};

// The second chunk layout: a serialised array.
struct chunk_datafile_format_v2 {
    nd::type type;

    friend bool operator==(const chunk_datafile_format_v2&, const chunk_datafile_format_v2&) = default;
};

// One mp4 (or other container) file per datafile.
struct video_datafile_format {
    nd::type type;
    std::uint8_t compression = 0;

    friend bool operator==(const video_datafile_format&, const video_datafile_format&) = default;
};

// The sequence chunk layout.
struct chunk_datafile_sequence_format {
    nd::type type;
    std::uint8_t chunk_compression = 0;
    std::uint8_t sample_compression = 0;
    bool is_sequence = false;

    friend bool operator==(const chunk_datafile_sequence_format&, const chunk_datafile_sequence_format&) = default;
};

// The alternative index is the layout's identity; the empty alternative is
// only held by a default-constructed format.
using datafile_format = std::variant<std::monostate, chunk_datafile_format, chunk_datafile_format_v2,
                                     video_datafile_format, chunk_datafile_sequence_format>;

// The storage format of a column, with its chunk strategy.
using column_storage_format = storage_format;

// {"t": kind, "d": {...}}; kinds "1"/"chunk", "2"/"chunkV2", "3"/"sequenceChunk"
// and "v"/"video". Throws unknown_format for any other kind.
datafile_format datafile_format_from_json(const icm::const_simd_json& document);

// Short kinds and keys ("type" and "compression" spelled out for video).
// The empty alternative throws std::bad_variant_access.
icm::json datafile_format_to_json(const datafile_format& format);

// {"t": "chunk" or "video", "s": strategy, "d": layout}.
column_storage_format column_storage_format_from_json(const icm::const_simd_json& document);

namespace impl {

// A compression code: null and {} are 0, a string goes through the name
// table (unknown names give 19 with a warning); other values are JSON type
// errors.
std::uint8_t read_datafile_compression(const icm::const_simd_json& value);

} // namespace impl

} // namespace morvenic_core
