#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "morvenic_core/datafile/chunk_access_mode.hpp"
#include "morvenic_core/datafile/chunk_loaders.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "nd/values/type.hpp"

namespace chunk_format::impl {
class sequence_full_chunk;
class sequence_partial_chunk;
struct chunk_column;
} // namespace chunk_format::impl

namespace storage {
class reader;
}

namespace morvenic_core {

// Reads a datafile of the sequence chunk layout: one chunk whose row i is
// sequence i, a run of items with shapes and bytes of their own. Values of
// rows and items are decoded by the sample compression when the items carry
// one; results for a row, or for several rows, have one index over the
// items, or over the rows and then the items. In partial mode single rows,
// items and every shape come from the chunk header and the byte ranges they
// need; the first bulk read of values or bytes moves the reader to
// whole-chunk mode for good, where the chunk is read once.
class chunk_datafile_sequence_format_reader final : public datafile_reader {
public:
    // The datafile is [file_offset, file_offset + file_length) of the object
    // at `path`; both 0: the whole object. A chunk compression other than 0
    // is always read whole, whatever `mode` asks.
    chunk_datafile_sequence_format_reader(std::string path, std::shared_ptr<storage::reader> storage,
                                          nd::type element_type, std::uint8_t chunk_compression,
                                          std::uint8_t sample_compression, std::uint64_t memory_estimate,
                                          std::uint32_t row_count, chunk_access_mode mode,
                                          std::uint64_t file_offset = 0, std::uint64_t file_length = 0);
    ~chunk_datafile_sequence_format_reader() override;

    [[nodiscard]] bool is_busy() const override;
    // The estimate made at construction, or what the reader has loaded
    // when that is more: a compressed chunk weighs its decoded bytes once
    // it holds them.
    [[nodiscard]] std::uint64_t memory_estimate() const override
    {
        const auto loaded = chunks_.fetched_bytes();
        return loaded > memory_estimate_ ? loaded : memory_estimate_;
    }

    async::promise<nd::array> value(std::int32_t row) override;
    async::promise<nd::array> sub_value(std::int32_t row, std::int32_t item) override;
    async::promise<nd::array> range_values(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_values() override;

    async::promise<nd::array> shape(std::int32_t row) override;
    async::promise<nd::array> sub_shape(std::int32_t row, std::int32_t item) override;
    async::promise<nd::array> range_shapes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_shapes() override;

    async::promise<nd::array> bytes(std::int32_t row) override;
    async::promise<nd::array> sub_bytes(std::int32_t row, std::int32_t item) override;
    async::promise<nd::array> range_bytes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_bytes() override;

    // The current mode; it changes at most once, from partial to whole-chunk.
    [[nodiscard]] chunk_access_mode mode() const noexcept { return chunks_.mode(); }
    [[nodiscard]] bool has_partial_chunk() const noexcept { return chunks_.partial() != nullptr; }
    // Bytes fetched from storage (or decoded) so far.
    [[nodiscard]] std::uint64_t fetched_bytes() const noexcept { return chunks_.fetched_bytes(); }

private:
    using whole_ptr = std::shared_ptr<chunk_format::impl::sequence_full_chunk>;
    using partial_ptr = std::shared_ptr<chunk_format::impl::sequence_partial_chunk>;

    // The whole chunk in whole-chunk mode (null in partial mode; made, and
    // the reader switched to whole-chunk mode, when `switch_mode`), its load
    // marked as requested.
    whole_ptr requested_whole_chunk(bool switch_mode);
    // The partial chunk, its header load marked as requested.
    partial_ptr requested_partial_chunk();
    async::promise<nd::array> shapes_of_all_rows();
    async::promise<nd::array> finish(async::promise<nd::array> result);

    nd::type element_type_;
    std::uint64_t memory_estimate_;
    impl::chunk_loaders<chunk_format::impl::sequence_full_chunk, chunk_format::impl::sequence_partial_chunk> chunks_;
};

} // namespace morvenic_core
