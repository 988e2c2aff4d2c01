#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/read_buffer.hpp"

namespace vek {

// A chunk's shape row: the extents of a run of samples followed by the local
// index of the run's last sample. Four values fit without an allocation.
using shape_row = boost::container::small_vector<std::uint32_t, 4>;

// What a chunk's tensor says about it, fixed when the chunk is made.
struct chunk_properties {
    std::int32_t samples = 0; // from the chunk-id encoder
    std::uint8_t dtype = 17;
    std::uint8_t sample_compression = 0;
    std::uint8_t chunk_compression = 0;
    // The chunk of a static tensor (one shape, numbers, stored as they are):
    // a file of one shape run and one byte run is then served by stride,
    // without a layout per sample.
    bool fixed_shape = false;
};

// The per-sample layout of a chunk: sample i occupies [offsets[i],
// offsets[i + 1]) and has the stored row shapes[i].
struct chunk_layout {
    std::vector<std::uint32_t> offsets;
    std::vector<shape_row> shapes;
};

// The header tables of a chunk file, checked against the file's length.
struct chunk_header {
    std::vector<shape_row> shape_rows;
    std::span<const std::uint8_t> byte_rows; // K rows of 12 bytes
    std::uint32_t byte_row_count = 0;
    std::uint64_t payload_offset = 0;
};

// Reads the header of a whole chunk file. Counts, rows and tables that do
// not fit the file, or that describe more samples than the chunk holds, fail
// with `vek::dataset_corrupted` "Failed to load chunk.".
chunk_header read_chunk_header(std::span<const std::uint8_t> file, std::int32_t samples);

// The layout from the header tables, offsets starting at `payload_offset`.
// Shape rows expand to one row per sample; byte-position rows give each
// sample of their run the row's byte count (their start column is ignored).
chunk_layout expand_chunk_layout(const chunk_header& header, std::int32_t samples);

// The layout of a chunk without byte-position rows (K = 0) of `file_size`
// bytes: one run from the payload offset to the end of the file, with the
// shape rows as they are stored.
chunk_layout unindexed_chunk_layout(const chunk_header& header, std::uint64_t file_size);

// A chunk read whole and decoded: the bytes of sample i lie at
// data + (offsets[i] − offsets[0]).
class decoded_chunk {
public:
    decoded_chunk(chunk_layout layout, base::read_buffer data, bool rows_without_index);
    // A chunk of `count` samples of the one stored row `row` (extents, last
    // local index), `stride` bytes each, back to back from the start of
    // `data`, which holds them all.
    decoded_chunk(base::read_buffer data, shape_row row, std::uint64_t stride, std::int32_t count);

    std::int32_t size() const noexcept
    {
        return fixed_count_ >= 0 ? fixed_count_ : static_cast<std::int32_t>(layout_.offsets.size()) - 1;
    }

    // The sample's bytes as a view sharing the chunk's buffer. A sample
    // beyond the layout fails with `vek::dataset_corrupted` "chunk id encoder
    // is corrupted"; one of no bytes whose shape says it holds some fails
    // with `vek::none_sample_exception`.
    base::read_buffer sample_span(std::int32_t i) const;

    // The sample's extents.
    std::span<const std::uint32_t> sample_shape(std::int32_t i) const;

    // The bytes of samples [first, end) as one view sharing the chunk's
    // buffer; a range outside the layout fails with `vek::dataset_corrupted`
    // "chunk id encoder is corrupted".
    base::read_buffer samples_span(std::int32_t first, std::int32_t end) const;

    std::size_t data_bytes() const noexcept { return data_.size(); }

private:
    chunk_layout layout_;
    base::read_buffer data_;
    // Image-compressed chunks keep their shape rows without the last index.
    bool rows_without_index_;
    // The fixed-shape form: every sample `stride_` bytes with the row
    // `fixed_row_`; -1 for the form with a layout.
    std::int32_t fixed_count_ = -1;
    std::uint64_t stride_ = 0;
    shape_row fixed_row_;
};

// Decodes a whole chunk file by the tensor's chunk compression: none, lz4 or
// zlib. Truncated or inconsistent files fail with `vek::dataset_corrupted`
// "Failed to load chunk."; other compressions fail with `vek::exception`.
decoded_chunk decode_whole_chunk(base::read_buffer file, const chunk_properties& properties);

} // namespace vek
