#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/image_data.hpp"

namespace codecs {

// How JPEG 2000 data is wrapped.
enum class jpeg2000_stream : std::uint8_t {
    jp2_file,       // the JP2 file format with its boxes
    j2k_codestream, // a bare codestream (FF 4F FF 51 ...)
};

// Decodes a JPEG 2000 image with OpenJPEG: components interleaved per pixel,
// each sample reduced to its top 8 bits. The wrapping is taken from the bytes
// (a bare codestream or a JP2 file). Throws codecs::exception for data that
// cannot be decoded and for colour spaces or component layouts it cannot convert.
image_data jp2_decode(const std::uint8_t* data, std::size_t size);

// The same with the wrapping given.
image_data jp2_decode(const std::uint8_t* data, std::size_t size, jpeg2000_stream stream);

// The same with samples of `sample_bytes` bytes (1, 2 or 4) in the machine's
// byte order: a sample of that many bits or fewer keeps its value (signed
// samples in two's complement), a wider one its top bits. The pixels then
// hold width * height * components * sample_bytes bytes.
image_data jp2_decode(const std::uint8_t* data, std::size_t size, jpeg2000_stream stream, std::size_t sample_bytes);

} // namespace codecs
