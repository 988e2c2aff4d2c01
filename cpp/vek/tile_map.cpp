/*
 * Decodes the binary index of tiled rows into a `tile_map`, and derives from one of its entries
 * how many tiles a sample has along each dimension. New rows gather in a local map that joins the
 * caller's map as the last step.
 */
#include "vek/tile_map.hpp"

#include "vek/byte_cursor.hpp"
#include "vek/errors.hpp"

namespace vek {

namespace {

constexpr const char* tiles_truncated = "tiles index is truncated";

} // namespace

void read_tile_map(tile_map& map, std::span<const std::uint8_t> bytes)
{
    const impl::byte_cursor file(bytes);
    if (file.size() == 0) {
        return;
    }
    // The first byte says how many bytes lie between it and the counts: a value of 5 puts the
    // counts at offset 6.
    const std::uint64_t counts_at = 1 + std::uint64_t{file.u8(0)};
    if (!file.holds(counts_at, 8)) {
        throw dataset_corrupted(tiles_truncated);
    }
    const std::uint64_t count = file.u64(counts_at) & 0xffffffffu;
    if (count == 0) {
        return;
    }
    if (!file.holds(counts_at + 8, 8)) {
        throw dataset_corrupted(tiles_truncated);
    }
    const std::uint64_t dimensions = file.u64(counts_at + 8);
    const std::uint64_t entries_at = counts_at + 16;
    // Bound the stored counts by the bytes that exist before any multiplication
    // that could wrap: an entry holds at least 8 + 16 × D bytes.
    const std::uint64_t available = file.size() - std::min<std::uint64_t>(entries_at, file.size());
    // With D = 2 an entry takes 40 bytes, so 100 available bytes pass a count of 2 and refuse 3.
    // Testing the dimensions first keeps 16 × D from wrapping.
    if (dimensions > available / 16 || count > available / (8 + 16 * dimensions)) {
        throw dataset_corrupted(tiles_truncated);
    }
    const std::uint64_t entry_size = 8 + 16 * dimensions;
    tile_map read;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t at = entries_at + k * entry_size;
        const auto row = static_cast<std::int32_t>(static_cast<std::uint32_t>(file.u64(at)));
        if (map.contains(row) || read.contains(row)) {
            continue;
        }
        std::vector<std::uint32_t> extents(2 * dimensions);
        for (std::uint64_t d = 0; d < 2 * dimensions; ++d) {
            extents[d] = static_cast<std::uint32_t>(file.u64(at + 8 + 8 * d));
        }
        read.emplace(row, std::move(extents));
    }
    map.merge(read);
}

std::vector<std::uint32_t> tiles_per_dimension(const std::vector<std::uint32_t>& sample_and_tile_shape)
{
    const std::size_t dimensions = sample_and_tile_shape.size() / 2;
    std::vector<std::uint32_t> tiles(dimensions);
    for (std::size_t d = 0; d < dimensions; ++d) {
        const std::uint32_t extent = sample_and_tile_shape[d];
        const std::uint32_t tile = sample_and_tile_shape[dimensions + d];
        // Rounds up without forming extent + tile - 1, which could wrap: extent 10 with tile 4
        // gives 9 / 4 + 1 = 3.
        tiles[d] = tile == 0 || extent == 0 ? 0 : (extent - 1) / tile + 1;
    }
    return tiles;
}

} // namespace vek
