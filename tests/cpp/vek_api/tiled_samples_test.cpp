/*
 * Cuts rows of numbered uint8 elements into tiles and checks that assemble_tiles joins them back
 * in row-major order, then that it throws dataset_corrupted when tiles and layout disagree. Both
 * tests take their tiles from one generator, so each refused case is a good input with a single
 * thing changed. A layout lists height, width, tile height and tile width, in that order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/read_buffer.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "vek/errors.hpp"
#include "vek_api/tiled_samples.hpp"

namespace {

// The tiles of a 2-d uint8 row whose element (i, j) is i * width + j, cut
// row-major by `th` x `tw`, edge tiles short.
std::vector<base::read_buffer> tiles_of(std::uint32_t h, std::uint32_t w, std::uint32_t th, std::uint32_t tw)
{
    std::vector<base::read_buffer> tiles;
    // 5 x 7 cut by 2 x 4 starts rows at 0, 2, 4 and columns at 0, 4: six tiles, the last holding
    // only 32, 33, 34. Both tile extents must be above zero or the loops would not end.
    for (std::uint32_t r0 = 0; r0 < h; r0 += th) {
        for (std::uint32_t c0 = 0; c0 < w; c0 += tw) {
            std::vector<std::uint8_t> bytes;
            for (std::uint32_t i = r0; i < std::min(h, r0 + th); ++i) {
                for (std::uint32_t j = c0; j < std::min(w, c0 + tw); ++j) {
                    bytes.push_back(static_cast<std::uint8_t>(i * w + j));
                }
            }
            tiles.push_back(base::read_buffer::adopt(std::move(bytes)));
        }
    }
    return tiles;
}

TEST(tiled_samples, tiles_join_into_the_untiled_row)
{
    struct layout_case {
        const char* name;
        std::uint32_t h, w, th, tw;
    };
    const std::vector<layout_case> cases = {
        {"edge tiles on both dimensions", 5, 7, 2, 4},
        {"extents multiples of the tile", 4, 8, 2, 4},
        {"tiled along the first dimension only", 6, 3, 4, 3},
        {"one tile", 3, 3, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = vek_api::assemble_tiles({c.h, c.w, c.th, c.tw}, tiles_of(c.h, c.w, c.th, c.tw),
                                                 nd::to_code(nd::dtype::uint8));
        ASSERT_EQ(row.shape(), (icm::shape{c.h, c.w}));
        // The largest case has 35 elements, so no value wraps at 256 and a misplaced element
        // cannot pass for another.
        for (std::uint32_t k = 0; k < c.h * c.w; ++k) {
            ASSERT_EQ(row.value<std::uint8_t>(k), static_cast<std::uint8_t>(k)) << k;
        }
    }
}

TEST(tiled_samples, tiles_that_do_not_fit_the_layout_are_refused)
{
    auto missing = tiles_of(5, 7, 2, 4);
    missing.pop_back();
    auto short_tile = tiles_of(5, 7, 2, 4);
    // Tile 1 is the top right one, 2 x 3, so five of its six bytes remain.
    short_tile[1] = short_tile[1].subspan(0, short_tile[1].size() - 1);
    struct bad_case {
        const char* name;
        std::vector<std::uint32_t> layout;
        std::vector<base::read_buffer> tiles;
    };
    const std::vector<bad_case> cases = {
        {"a tile missing", {5, 7, 2, 4}, missing},
        {"a tile short", {5, 7, 2, 4}, short_tile},
        {"a zero tile extent", {5, 7, 0, 4}, tiles_of(5, 7, 2, 4)},
        {"odd layout", {5, 7, 2}, tiles_of(5, 7, 2, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(vek_api::assemble_tiles(c.layout, c.tiles, nd::to_code(nd::dtype::uint8)), vek::dataset_corrupted);
    }
}

} // namespace
