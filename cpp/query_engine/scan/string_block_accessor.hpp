#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chunk_format/chunk_arrays.hpp"
#include "nd/values/array.hpp"

namespace query_engine {

// The bytes of any row of one loaded block of a text or bytes column, without
// a sub-array per row. Built once per block and dropped with it; the spans it
// hands out live as long as the accessor.
//
// A block made of row ranges over loaded chunks is read through its parts:
// row i lies in the last part starting at or before it, and its bytes are
// taken from that part's chunk directly. Other blocks are read through the
// element list of a list of arrays, or through elements copied out once.
class string_block_accessor {
public:
    using chunk_array = chunk_format::impl::dynamic_full_chunk_bytes_array::dynamic_full_chunk_array;

    // Never fails: a block it cannot take apart leaves fast_path false.
    explicit string_block_accessor(const nd::array& block);

    // string_at (or chunk_string_at when has_parts) may be used.
    [[nodiscard]] bool fast_path() const noexcept { return fast_path_; }
    // The rows are read through the chunks of the block's parts.
    [[nodiscard]] bool has_parts() const noexcept { return !part_starts_.empty(); }

    // Row i's bytes, for a block without parts. nd::invalid_operation "Null
    // array" for a null row and "String array index is out of range." for a
    // row past the block.
    [[nodiscard]] std::span<const std::uint8_t> string_at(std::uint64_t i) const;

    // Row i's bytes, for a block with parts; nothing for a row the chunk
    // stores as null. The row is not checked: the caller keeps it below the
    // block's length.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> chunk_string_at(std::uint64_t i) const;

private:
    bool take_range(const nd::array& block);
    bool take_stacked_parts(const nd::array& block);
    void materialize();

    // Keeps the block's storage (and every chunk it refers to) alive.
    nd::array source_block_;
    std::vector<nd::array> materialized_;
    std::vector<std::int64_t> part_starts_;
    std::vector<std::int64_t> part_offsets_;
    std::vector<const chunk_array*> part_chunks_;
    // The element list of a block held as a list of arrays; null otherwise.
    const nd::array* elements_ = nullptr;
    std::uint64_t element_count_ = 0;
    bool fast_path_ = true;
};

} // namespace query_engine
