/*
 * Rebuilds a row from its tiles by copying their bytes into place in one row-major buffer. The
 * layout fixes the grid, and the tile count is checked against it before anything is allocated for
 * the row. Two nested walks follow, one over the grid and one over the runs inside a tile, both
 * counting like an odometer. Each tile's size is checked before its first run is copied, so no
 * copy reads past its source.
 */
#include "vek_api/tiled_samples.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "icm/shape.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/values/dtype.hpp"
#include "vek/errors.hpp"

namespace vek_api {

namespace {

constexpr const char* bad_tiles = "tiles do not fit the row's tile layout";

} // namespace

nd::array assemble_tiles(const std::vector<std::uint32_t>& layout, const std::vector<base::read_buffer>& tiles,
                         std::uint8_t dtype)
{
    const std::size_t k = layout.size() / 2;
    if (k == 0 || layout.size() % 2 != 0) {
        throw vek::dataset_corrupted(bad_tiles);
    }
    const std::vector<std::uint64_t> extents(layout.begin(), layout.begin() + static_cast<std::ptrdiff_t>(k));
    const std::vector<std::uint64_t> tile(layout.begin() + static_cast<std::ptrdiff_t>(k), layout.end());
    std::vector<std::uint64_t> grid(k);
    std::uint64_t count = 1;
    std::uint64_t elements = 1;
    for (std::size_t j = 0; j < k; ++j) {
        if (tile[j] == 0) {
            throw vek::dataset_corrupted(bad_tiles);
        }
        // Rounds up: an extent of 1000 in tiles of 512 needs (1000 + 511) / 512 = 2 tiles.
        grid[j] = (extents[j] + tile[j] - 1) / tile[j];
        count *= grid[j];
        elements *= extents[j];
    }
    if (tiles.size() != count) {
        throw vek::dataset_corrupted(bad_tiles);
    }
    const std::uint64_t z = nd::dtype_size(static_cast<nd::dtype>(dtype));
    // Row-major byte strides of the row.
    std::vector<std::uint64_t> stride(k);
    // For extents 3 x 4 of 2-byte elements the strides are 8 and 2.
    stride[k - 1] = z;
    for (std::size_t j = k - 1; j-- > 0;) {
        stride[j] = stride[j + 1] * extents[j + 1];
    }
    auto out = std::make_shared<std::vector<std::uint8_t>>(elements * z);
    std::vector<std::uint64_t> coordinate(k, 0); // the tile's grid position
    for (std::uint64_t n = 0; n < count; ++n) {
        // The tile's own extents: cut short on the far edges.
        std::vector<std::uint64_t> own(k);
        std::uint64_t own_elements = 1;
        for (std::size_t j = 0; j < k; ++j) {
            // For an extent of 1000 in tiles of 512, the second tile keeps min(512, 1000 - 512) =
            // 488.
            own[j] = std::min(tile[j], extents[j] - coordinate[j] * tile[j]);
            own_elements *= own[j];
        }
        const auto& bytes = tiles[n];
        if (bytes.size() != own_elements * z) {
            throw vek::dataset_corrupted(bad_tiles);
        }
        // One run per position of the tile's leading dimensions.
        const std::uint64_t run = own[k - 1] * z;
        // A 2 x 3 x 5 tile has 30 elements and so 6 runs of 5 elements each.
        const std::uint64_t runs = own_elements / std::max<std::uint64_t>(own[k - 1], 1);
        std::vector<std::uint64_t> inner(k, 0);
        for (std::uint64_t r = 0; r < runs && run != 0; ++r) {
            std::uint64_t offset = 0;
            for (std::size_t j = 0; j < k; ++j) {
                offset += (coordinate[j] * tile[j] + inner[j]) * stride[j];
            }
            std::memcpy(out->data() + offset, bytes.data() + r * run, run);
            // Steps the leading dimensions only, as the run already covers the last one. A
            // one-dimensional tile is a single run and skips this loop.
            for (std::size_t j = k - 1; j-- > 0;) {
                if (++inner[j] < own[j]) {
                    break;
                }
                inner[j] = 0;
            }
        }
        for (std::size_t j = k; j-- > 0;) {
            if (++coordinate[j] < grid[j]) {
                break;
            }
            coordinate[j] = 0;
        }
    }
    std::vector<std::int64_t> shape(extents.begin(), extents.end());
    // Pointer and size are read before out is moved into the buffer, since the order in which call
    // arguments are evaluated is not fixed.
    auto* data = out->data();
    const auto size = out->size();
    return nd::adapt_buffer(base::read_buffer(size == 0 ? nullptr : data, size, std::move(out)),
                            icm::shape(std::span<const std::int64_t>(shape)), static_cast<nd::dtype>(dtype));
}

} // namespace vek_api
