#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/atomic_shared_ptr.hpp"
#include "morvenic_core/datafile/chunk_access_mode.hpp"
#include "morvenic_core/datafile/chunk_loaders.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "nd/values/type.hpp"

namespace chunk_format::impl {
class full_chunk;
class partial_chunk;
struct chunk_column;
} // namespace chunk_format::impl

namespace storage {
class reader;
}

namespace morvenic_core {

// Reads a datafile of the first chunk layout: one chunk, row i being sample
// i. In partial mode single rows and shapes come from the chunk header and
// the byte ranges they need; the first bulk read of values or bytes moves
// the reader to whole-chunk mode for good, where the chunk is read once and
// every request is answered from it. A static element type (fixed shape,
// numeric or bool) reads its whole chunk as one dense array and answers
// shapes with the values themselves. Values of a sample-compressed datafile
// are its samples' stored bytes; decoding them is the caller's.
class chunk_datafile_reader final : public datafile_reader {
public:
    // `file_length` 0 with `file_offset` 0: the datafile is the whole object
    // at `path`. A chunk compression other than 0 is always read whole,
    // whatever `mode` asks.
    chunk_datafile_reader(std::string path, std::shared_ptr<storage::reader> storage, nd::type element_type,
                          std::uint8_t chunk_compression, std::uint8_t sample_compression,
                          std::uint64_t memory_estimate, std::uint32_t row_count, std::uint64_t file_offset,
                          std::uint64_t file_length, bool is_static, chunk_access_mode mode);
    ~chunk_datafile_reader() override;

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
    async::promise<nd::array> range_values(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_values() override;

    async::promise<nd::array> shape(std::int32_t row) override;
    async::promise<nd::array> range_shapes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_shapes() override;

    async::promise<nd::array> bytes(std::int32_t row) override;
    async::promise<nd::array> range_bytes(std::int32_t start, std::int32_t end) override;
    async::promise<nd::array> all_bytes() override;

    // The current mode; it changes at most once, from partial to whole-chunk.
    [[nodiscard]] chunk_access_mode mode() const noexcept { return chunks_.mode(); }
    // Whether a partial chunk was ever made (only in partial mode).
    [[nodiscard]] bool has_partial_chunk() const noexcept { return chunks_.partial() != nullptr; }
    // Bytes fetched from storage so far.
    [[nodiscard]] std::uint64_t fetched_bytes() const noexcept { return chunks_.fetched_bytes(); }

private:
    using whole_ptr = std::shared_ptr<chunk_format::impl::full_chunk>;

    void adopt_allocator();
    // Runs `build` on the loaded whole chunk.
    template <typename F>
    async::promise<nd::array> from_whole_chunk(F build);
    // Runs `build` on the partial chunk's parsed header.
    template <typename F>
    async::promise<nd::array> from_partial_header(F build);
    // Marks the partial chunk's header as requested and returns the chunk.
    std::shared_ptr<chunk_format::impl::partial_chunk> partial_chunk();
    // Whole-chunk-mode bulk results.
    async::promise<nd::array> whole_values();
    async::promise<nd::array> whole_bytes();
    async::promise<nd::array> whole_shapes();
    async::promise<nd::array> shapes_of_all_rows();
    async::promise<nd::array> finish(async::promise<nd::array> result);

    nd::type element_type_;
    nd::dtype dtype_;
    std::uint8_t sample_compression_;
    // What the stored samples carry (0 for a chunk-compressed chunk).
    std::uint8_t stored_sample_compression_;
    bool is_static_;
    std::uint64_t memory_estimate_;
    impl::chunk_loaders<chunk_format::impl::full_chunk, chunk_format::impl::partial_chunk> chunks_;
    base::atomic_shared_ptr<nd::array_allocator> allocator_copy_;
};

} // namespace morvenic_core
