#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/values/array.hpp"
#include "vek/chunk_id_encoder.hpp"
#include "vek/chunk_layout.hpp"
#include "vek/tensor_meta.hpp"
#include "vek/tensor_reader.hpp"
#include "vek/tile_map.hpp"

namespace vek {

// The part of a row range [begin, end) that one chunk holds: the chunk's
// encoder entry, its rows [first_row, end_row) and the range's local
// indices [local_first, local_end) inside it.
struct chunk_span {
    std::size_t entry = 0;
    std::int64_t first_row = 0;
    std::int64_t end_row = 0;
    std::int64_t local_first = 0;
    std::int64_t local_end = 0;
};

// The chunks of [begin, end) in row order; none for an empty range or one
// that begins after the last entry.
std::vector<chunk_span> chunks_in_range(const chunk_id_encoder& encoder, std::int64_t begin, std::int64_t end);

// Whether the tensor's rows can be read as one plain array: no tiles, a
// numeric dtype, no compression, not a link nor a sequence, one fixed shape,
// and not a polygon.
bool is_static(const tensor_meta& meta, const tile_map& tiles) noexcept;

// The rows [begin, end) of a tensor held in memory: the chunks that hold
// them, read whole, or for a link tensor each row's linked object. Holding
// it keeps those chunks' bytes; dropping it gives them back to the cache.
class loaded_range {
public:
    std::int64_t begin() const noexcept { return begin_; }
    std::int64_t end() const noexcept { return end_; }

    // The stored bytes (for a link tensor the linked object) and the extents
    // of a row of the range; a row whose read failed rethrows its error.
    base::read_buffer sample(std::int64_t row) const;
    std::vector<std::uint32_t> sample_shape(std::int64_t row) const;

    // The rows as one array over the chunks' bytes, without copying, kept
    // alive with the range. A tensor that is not static fails with
    // `vek::invalid_operation`; an empty range gives the null array.
    static nd::array array_for_range(const std::shared_ptr<const loaded_range>& range);

    // The chunk of chunk-index entry `entry` as the range holds it: read whole
    // (kind 0) or only its header tables (kind 2, a range of shapes); a null
    // view when the range holds no chunk of that entry.
    std::pair<const void*, std::uint8_t> chunk_of_entry(std::size_t entry) const noexcept;
    const std::shared_ptr<const tensor_reader>& tensor() const noexcept { return tensor_; }

private:
    friend std::function<void()>
    load_range_withdrawable(const std::shared_ptr<const tensor_reader>&, std::int64_t, std::int64_t,
                            std::function<void(std::shared_ptr<const loaded_range>, std::exception_ptr)>);
    friend void load_range_shapes(const std::shared_ptr<const tensor_reader>&, std::int64_t, std::int64_t,
                                  std::function<void(std::shared_ptr<const loaded_range>, std::exception_ptr)>);
    struct linked_row {
        base::read_buffer bytes;
        std::exception_ptr error;
    };
    std::size_t chunk_of(std::int64_t row) const;

    std::shared_ptr<const tensor_reader> tensor_;
    std::int64_t begin_ = 0;
    std::int64_t end_ = 0;
    std::vector<chunk_span> spans_;
    std::vector<std::shared_ptr<const decoded_chunk>> chunks_; // one per span
    std::vector<linked_row> linked_;                           // link tensors: one per row
    std::vector<std::shared_ptr<const chunk_layout>> headers_; // ranges of shapes: one per span
};

using range_callback = std::function<void(std::shared_ptr<const loaded_range>, std::exception_ptr)>;

// Reads rows [begin, end): every chunk they touch whole, one read per chunk
// (a chunk the cache holds costs none), or for a link tensor each row's
// linked object once. `done` runs once, with the range, or with the first
// error of a chunk read; a link row's error stays with its row. Rows beyond
// the tensor's length fail with `vek::invalid_operation`.
void load_range(const std::shared_ptr<const tensor_reader>& tensor, std::int64_t begin, std::int64_t end,
                range_callback done);
// As `load_range`; returns what, called, withdraws the load from the chunk
// reads it still waits for: `done` is then never called, and a read nobody
// else waits for is cancelled. Empty when the load waits for no chunk read.
std::function<void()> load_range_withdrawable(const std::shared_ptr<const tensor_reader>& tensor, std::int64_t begin,
                                              std::int64_t end, range_callback done);

// Reads what the shapes of rows [begin, end) need and holds it: each chunk's
// header tables, read alone for a chunk read sample by sample, with the whole
// chunk where the chunk is read whole anyway. Tiled rows take their shapes
// from the tile map and read nothing. Errors as for `load_range`.
void load_range_shapes(const std::shared_ptr<const tensor_reader>& tensor, std::int64_t begin, std::int64_t end,
                       range_callback done);

using shapes_callback = std::function<void(std::vector<std::vector<std::uint32_t>>, std::exception_ptr)>;

// The extents of rows [begin, end) in row order: with a hidden shapes
// tensor, its stored rows (extents as wide as its dtype: 8 bytes for 64-bit
// dtypes, else 4; a tiled row's from the tile map); otherwise each row's from
// its chunk's header. `done` gets the first error, if any.
void load_shapes(const std::shared_ptr<dataset_checkpoint>& checkpoint,
                 const std::shared_ptr<const tensor_reader>& tensor, std::int64_t begin, std::int64_t end,
                 shapes_callback done);

using info_callback = std::function<void(icm::const_simd_json, std::exception_ptr)>;

// The per-sample information of a row: the JSON document its hidden info
// tensor stores, or the empty value when the tensor has none. Bytes that do
// not parse fail with `vek::dataset_corrupted`.
void request_sample_info(const std::shared_ptr<dataset_checkpoint>& checkpoint, const tensor_reader& tensor,
                         std::int64_t row, info_callback done);

} // namespace vek
