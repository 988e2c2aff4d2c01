#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/read_buffer.hpp"
#include "chunk_format/chunk_payload.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

// Loaded chunks offered as arrays. Nothing is copied per sample: sample
// bytes are views that keep the loaded buffer alive.
namespace chunk_format::impl {

// One stored sample's bytes as an array of its shape and dtype: the null
// value for all-zero extents, or for no dimensions and no bytes; otherwise a
// view of the bytes.
nd::array make_sample_array(base::read_buffer bytes, const icm::shape& shape, nd::dtype dtype);

// Bytes of sample i of a loaded chunk as a one-dimensional bytes array
// sharing the chunk's buffer; chunk_corrupted for an index outside it.
nd::array sample_bytes_array(const decoded_chunk& chunk, std::uint64_t i);

// Bytes of sample i over the same buffer, shaped as the chunk recorded the
// sample: the stored value of payloads that do not carry their own shape
// (lz4 and zstd samples). A sample recorded without dimensions keeps the
// one-dimensional form.
nd::array shaped_sample_bytes_array(const decoded_chunk& chunk, std::uint64_t i);

// Whether samples stored with this sample compression read back as values
// shaped by the chunk's shape table rather than as plain bytes.
bool keeps_recorded_shape(std::uint8_t sample_compression) noexcept;

// Sample i of a loaded chunk, as make_sample_array gives it.
nd::array chunk_sample(const decoded_chunk& chunk, std::uint64_t i, nd::dtype dtype);

// The extents of one shape as a one-dimensional uint32 array.
nd::array extents_array(const icm::shape& shape);

// One row of uint32 extents per sample; (0, 0) without samples.
nd::array shapes_array(const shape_table& shapes, std::uint64_t samples);

// The stored bytes of every sample of a full chunk: element i is the bytes
// of sample i (shaped as recorded when `recorded_shapes`). Two dimensions,
// dtype bytes, dynamic shape.
class dynamic_full_chunk_bytes_array {
public:
    using chunk_data = decoded_chunk;

    explicit dynamic_full_chunk_bytes_array(std::shared_ptr<const chunk_data> chunk,
                                            bool recorded_shapes = false) noexcept;
    icm::shape shape() const;
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::array subscript(std::uint64_t i) const;

    // The decoded samples of a full chunk in the column's dtype.
    class dynamic_full_chunk_array {
    public:
        dynamic_full_chunk_array(std::shared_ptr<const chunk_data> chunk, nd::dtype dtype) noexcept;
        icm::shape shape() const;
        template <typename U>
        U raw(std::uint64_t i) const;
        nd::array subscript(std::uint64_t i) const;
        // The loaded chunk, for readers that take sample bytes straight from it.
        [[nodiscard]] const chunk_data& chunk() const noexcept { return *chunk_; }

    private:
        std::shared_ptr<const chunk_data> chunk_;
        nd::dtype dtype_;
    };

private:
    std::shared_ptr<const chunk_data> chunk_;
    bool recorded_shapes_;
};

// The samples of `a`, a str chunk's samples (make_chunk_samples_array),
// when each is its own bytes, none empty, one after another in the
// payload: `bytes` views them all and `bounds` gets the chunk's offsets less
// the first (samples + 1 entries), so that sample i is bytes[bounds[i],
// bounds[i + 1]), as nd::text_rows reads it. False, with `bounds` left
// empty, for an array of another kind, a sample of other dimensions or
// none, or offsets that fall or reach past the payload.
bool chunk_text_bounds(const nd::array& a, std::string_view& bytes, std::vector<std::uint64_t>& bounds);

nd::array make_chunk_bytes_array(std::shared_ptr<const decoded_chunk> chunk);
// As make_chunk_bytes_array, with every element shaped as recorded.
nd::array make_chunk_shaped_bytes_array(std::shared_ptr<const decoded_chunk> chunk);
nd::array make_chunk_samples_array(std::shared_ptr<const decoded_chunk> chunk, nd::dtype dtype);

} // namespace chunk_format::impl
