#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A test-only writer of the former on-disk layout, built from the file
// definitions alone, so that reads can be compared with what was written.
namespace former_writer {

using bytes = std::vector<std::uint8_t>;

// One stored sample: its extents and its bytes as the tensor stores them.
struct sample {
    std::vector<std::uint32_t> shape;
    bytes data;
};

// The two header tables of a chunk file.
struct chunk_tables {
    std::vector<std::vector<std::uint32_t>> shape_rows;  // extents…, last local index
    std::vector<std::array<std::uint32_t, 3>> byte_rows; // bytes per sample, start byte, last local index
};

bytes chunk_file(const std::string& version, const chunk_tables& tables, const bytes& payload);

// Tables for `samples`, consecutive samples of equal shape (or equal size)
// merged into one run, as the format's writer stores them.
chunk_tables tables_for(const std::vector<sample>& samples);
bytes concatenated(const std::vector<sample>& samples);

bytes plain_chunk(const std::vector<sample>& samples);
bytes lz4_chunk(const std::vector<sample>& samples); // payload: u32 raw size, one LZ4 block
bytes zlib_chunk(const std::vector<sample>& samples);
// Samples of one (height, width, channels) shape of 8-bit pixels stored as
// one PNG image of the samples stacked top to bottom.
bytes png_chunk(const std::vector<sample>& samples);

// "chunks_index/unsharded"; `width` is written after the version when it is
// not 0 (versions later than 2.7.5 carry it).
bytes chunk_index(const std::string& version, std::uint8_t width,
                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries);

struct tile_entry {
    std::uint32_t row;
    std::vector<std::uint32_t> sample_shape;
    std::vector<std::uint32_t> tile_shape;
};
// "tiles_index/unsharded"; every entry has the same number of dimensions.
bytes tiles_index(const std::string& version, const std::vector<tile_entry>& entries);

// "creds_index/unsharded": (credentials-key number, last row) pairs.
bytes creds_index(const std::string& version, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries);

void put_u32(bytes& out, std::uint32_t value);
void put_u64(bytes& out, std::uint64_t value);

} // namespace former_writer

namespace former_writer {

struct commit_record {
    std::string id;
    std::string parent; // empty for the first commit (written as null)
    std::vector<std::string> children;
};

// The text of "version_control_info.json".
std::string version_control_json(const std::vector<std::pair<std::string, std::string>>& branches,
                                 const std::vector<commit_record>& commits);

} // namespace former_writer
