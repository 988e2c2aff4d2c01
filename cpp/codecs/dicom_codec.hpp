#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/exception.hpp"
#include "codecs/payload/byte_vector.hpp"

namespace codecs {

// A DICOM file that cannot be read or whose pixel data cannot be produced.
BASE_EXCEPTION_CLASS(dicom_image_read_error, exception);

// The pixel data of a DICOM file with the attributes that describe it.
struct dicom_image {
    byte_vector pixels;                  // as stored or decompressed; empty when frames is 0
    std::uint16_t rows = 0;              // (0028,0010)
    std::uint16_t columns = 0;           // (0028,0011)
    std::uint16_t samples_per_pixel = 0; // (0028,0002)
    std::int32_t frames = 0;             // (0028,0008); 1 without a readable one
    std::uint16_t bits_allocated = 0;    // (0028,0100)
    std::uint8_t dtype = 0;              // nd dtype code: 1 u8, 2 u16, 3 u32, 5 i8, 6 i16, 7 i32
    std::array<double, 6> orientation{}; // (0020,0037)
    std::array<double, 3> position{};    // (0020,0032)
};

// Reads a DICOM file held in memory. Encapsulated pixel data is decompressed:
// JPEG 2000 through the system's own decoder (first fragment), the other
// transfer syntaxes (JPEG and RLE) through the decoders registered with
// DCMTK. Samples keep the width and signedness of Bits Allocated and Pixel
// Representation; a bitmap (Bits Allocated 1) gives one byte 0 or 1 per
// sample. YCbCr colour (YBR_FULL, and YBR_FULL_422 expanded to every pixel)
// comes out as RGB. The pixels come out as the frames' rows in the file's
// order, samples interleaved by pixel, values in the machine's byte order,
// and exactly as many bytes as the dimensions ask for (padding after them is
// dropped). Throws dicom_image_read_error.
dicom_image dicom_decode(const std::uint8_t* data, std::size_t size);

// The shape of a record's pixels, slowest axis first: (rows, columns) for
// one frame, (frames, rows, columns) for any other number of frames, with a
// last axis of samples when a pixel has two or more.
std::vector<std::int64_t> dicom_pixel_shape(const dicom_image& image);

// The transfer syntax a DICOM file's meta header names, as its UID followed
// by its name when the library knows it ("1.2.840.10008.1.2.5 (RLE
// Lossless)"); "unknown" when the header names none. Reads the header only.
std::string dicom_transfer_syntax(const std::uint8_t* data, std::size_t size);

// The text of a failed read of a DICOM file: the codec's text, or "Unable
// to decode pixel data" when it gave none, then the transfer syntax the
// file names, as "{text} [transfer syntax {syntax}]".
std::string dicom_failure_text(std::string_view codec_text, const std::uint8_t* data, std::size_t size);

// Registers DCMTK's JPEG decoders (baseline, extended, progressive, lossless)
// and its RLE decoder with the library once per process, and sends the
// library's log to the system's log; later calls do nothing. Thread-safe.
// dicom_decode makes this call itself before it reads.
void register_dicom_jpeg_decoders();

} // namespace codecs
