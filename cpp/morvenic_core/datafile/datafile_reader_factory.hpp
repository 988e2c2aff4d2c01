#pragma once

#include <cstdint>
#include <memory>

#include "morvenic_core/datafile/chunk_access_mode.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/datafile/datafile_format.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "nd/values/type.hpp"

namespace storage {
class reader;
} // namespace storage

namespace morvenic_core {

// Opens one datafile for reading: the reader class that matches the format
// (for chunkV2 the record's layout flags, `is_static` first), with its memory
// estimate and, for the chunk layouts, its first access mode. Reads nothing;
// every reader loads on its first operation, through `reader`. `file` must
// hold a record. The empty format throws std::bad_variant_access.
std::shared_ptr<datafile_reader> make_datafile_reader(const datafile_format& format, const datafile& file,
                                                      std::shared_ptr<storage::reader> reader);

namespace impl {

// The bytes a chunk or sequence reader is expected to hold before it has
// loaded anything: `stored_bytes` itself without sample compression (a
// chunk-compressed reader weighs its decoded bytes once loaded); else
// `stored_bytes` × 20 for png and jpeg samples, × 100 for zstd samples or a
// chunk compression other than zstd, else × 1 (computed in 32-bit floating
// point, as the reader cache has always weighed its readers).
std::uint64_t chunk_memory_estimate(std::uint64_t stored_bytes, std::uint8_t chunk_compression,
                                    std::uint8_t sample_compression) noexcept;

// Whether a chunk reader can treat its chunk as one dense array: a plain
// dtype other than str, object, bytes and unknown, and a shape without
// dimensions of varying extent.
bool is_static_element_type(const nd::type& element_type) noexcept;

// Partial for chunks without chunk compression, whole-chunk otherwise.
chunk_access_mode initial_chunk_access_mode(std::uint8_t chunk_compression) noexcept;

} // namespace impl

} // namespace morvenic_core
