#pragma once

#include <cstddef>
#include <cstdint>

#include "chunk_format/header.hpp"
#include "codecs/payload/compression.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"

namespace chunk_format {

// The stored form of one sample under a sample compression: PNG or JPEG
// images of the pixel bytes (extent 0 is the height, extent 1 the width,
// extent 2 the channels), LZ4 or zlib payloads, and the bytes unchanged for
// every other identifier up to 18. Lazy or strided samples are materialised
// first. Throws nd::invalid_operation "Null array" for an array without
// storage, compression_type_is_not_supported for identifiers above 18,
// chunk_format::exception for image extents beyond 32 bits, and the codecs'
// errors unchanged.
byte_vector encode_sample(const nd::array& sample, codecs::compression compression);

// The shape of a sample given already encoded: (height, width, channels) of
// PNG and JPEG headers, (1) for NIfTI and DICOM, (bytes) for WAV and MP3, no
// dimensions for STL and PLY. Throws wrong_sample_compression for any other
// identifier, and for PNG or JPEG bytes whose header cannot be read.
icm::shape shape_from_header(const std::uint8_t* data, std::size_t size, codecs::compression compression);

} // namespace chunk_format
