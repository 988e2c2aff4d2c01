#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "icm/shape.hpp"
#include "morvenic/column/column_datafiles.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/datafile/plain_chunk_rows.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

// Stored rows read at once on the calling thread out of mappings of local
// files (or by positioned reads where a file cannot be mapped), for
// datafiles whose rows lie uncompressed at a fixed stride: static chunkV2
// datafiles, and datafiles of the first chunk layout whose chunk header
// shows their rows back to back.
// Nothing here takes a container's lock: the caller resolves the rows under
// it and reads after letting it go, which is sound because a datafile never
// changes once written.
namespace morvenic::impl {

// Whether a datafile may store its rows uncompressed at a fixed stride, so
// that the bytes of a row are found without its reader: a static chunkV2
// datafile of a numeric or bool dtype with a fixed row shape (always), or an
// uncompressed datafile of the first chunk layout of such a type (when its
// chunk header, read by `read_direct_rows`, shows the rows back to back).
// Reads nothing.
[[nodiscard]] bool stores_rows_directly(const morvenic_core::datafile& file) noexcept;

// Where a datafile's rows lie in its file, at a fixed stride.
struct row_layout {
    nd::dtype dtype = nd::dtype::unknown;
    std::uint64_t row_bytes = 0;
    // Of the first row, in the file.
    std::uint64_t data_start = 0;
    // The row shape: a chunkV2 datafile's record holds it (and outlives the
    // layout); a datafile of the first chunk layout has it from its header.
    std::span<const std::int64_t> recorded_extents;
    std::optional<icm::shape> header_shape;

    [[nodiscard]] std::span<const std::int64_t> row_extents() const noexcept
    {
        return header_shape ? std::span<const std::int64_t>(header_shape->data(), header_shape->size())
                            : recorded_extents;
    }
};

// Whether rows of both layouts have one dtype and one row shape.
[[nodiscard]] bool same_rows(const row_layout& a, const row_layout& b) noexcept;

// The layout of a datafile of which `stores_rows_directly` holds: a chunkV2
// datafile's record says it; a datafile of the first chunk layout says it in
// its chunk's header, whose plain rows (`plain_rows_of`) are `plain`, and has
// none without them.
[[nodiscard]] std::optional<row_layout> layout_of(const morvenic_core::datafile& file,
                                                  std::optional<morvenic_core::plain_chunk_rows> plain);

// Consecutive rows [row, row + count) of one datafile, `file` of the files
// read with them, whose values go to result rows [slot, slot + count).
struct row_run {
    std::uint32_t file = 0;
    std::uint32_t row = 0;
    std::uint32_t count = 0;
    std::uint32_t slot = 0;
};

// The rows of `runs` read from `files` below `root`, each run's values at
// its result rows; the runs' result rows cover [0, rows) once each, rows
// being their counts added up. Read by copies out of the files' mappings,
// or one positioned read per run of nearby rows of a datafile where a file
// cannot be mapped. `single`: the one row's value; else the rows stacked
// along a new first dimension. Nothing when a datafile is not one of which
// `stores_rows_directly` holds, when the datafiles differ in dtype or row
// shape, when a file cannot be opened, when it ends early, or when a
// datafile's rows turn out not to lie plainly: the general read then
// reports what is wrong. A file shortened under its mapping raises
// `storage::reader_error` as a positioned read of it would.
[[nodiscard]] std::optional<nd::array> read_direct_rows(const std::string& root,
                                                        std::span<const morvenic_core::datafile> files,
                                                        std::span<const row_run> runs, bool single);

// Uncleared memory for `total` bytes of rows that the caller overwrites
// whole, or null when it cannot be had. From mimalloc, whose heaps keep freed
// pages for the next read: memory handed back to the system and faulted in
// again would cost each read of many rows as much as the reads themselves.
[[nodiscard]] std::shared_ptr<std::uint8_t> allocate_rows(std::size_t total);

// The `total` bytes of rows in `memory` as one array of `dtype`: the one
// row's value when `single`, else `row_count` rows of `row_extents` each.
[[nodiscard]] nd::array rows_array(std::shared_ptr<std::uint8_t> memory, std::size_t total, nd::dtype dtype,
                                   std::span<const std::int64_t> row_extents, std::uint64_t row_count, bool single);

} // namespace morvenic::impl
