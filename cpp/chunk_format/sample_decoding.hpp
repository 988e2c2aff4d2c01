#pragma once

#include <cstddef>
#include <cstdint>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"

namespace chunk_format {

// One stored sample as an array. `shape` is the shape the chunk recorded,
// `dtype` the column's dtype code, `compression` its sample compression.
// With `infer` the format is detected from the bytes and image shapes come
// from the decoded image. Null samples (all-zero extents, the dynamic marker,
// or no dimensions and no bytes) give the null value of the dtype. The bytes
// are not kept: results own copies or decoded buffers. Throws the codecs'
// errors unchanged, chunk_corrupted when decoded bytes are fewer than the
// shape and dtype describe, nd::unknown_dtype for a PNG read as unknown,
// and compression_type_is_not_supported for identifiers above 18.
nd::array decode_sample(const std::uint8_t* data, std::size_t size, const icm::shape& shape, bool infer,
                        std::uint8_t dtype, std::uint8_t compression);

} // namespace chunk_format
