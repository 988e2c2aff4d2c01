#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/payload/byte_vector.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

// Building blocks of sample decoding: decoded bytes wrapped as arrays.
namespace chunk_format::impl {

// Decoded bytes as an array of that shape and dtype, without copying. For
// numeric dtypes throws chunk_corrupted when the bytes are fewer than the
// shape needs.
nd::array wrap_decoded(codecs::byte_vector&& bytes, const icm::shape& shape, nd::dtype dtype);

// Reverses one axis of a contiguous row-major array in place.
void reverse_axis(codecs::byte_vector& bytes, const icm::shape& shape, std::size_t element_size, std::size_t axis);

// The image decoders' results by the rules of each format.
nd::array png_sample(const std::uint8_t* data, std::size_t size, const icm::shape& shape, bool infer, nd::dtype dtype);
nd::array image_sample(codecs::compression compression, const std::uint8_t* data, std::size_t size,
                       const icm::shape& shape, bool infer, nd::dtype dtype);
nd::array nifti_sample(const std::uint8_t* data, std::size_t size, const icm::shape& shape, nd::dtype dtype);
nd::array dicom_sample(const std::uint8_t* data, std::size_t size);

} // namespace chunk_format::impl
