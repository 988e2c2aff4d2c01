#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "async/promise.hpp"
#include "icm/shape.hpp"
#include "morvenic_core/types/records.hpp"
#include "nd/values/array.hpp"

// Conversion of media values (image, binary and segment masks, video,
// medical images, audio and meshes) between what callers write or read and
// what a column stores. Checks are thrown from the call; compression and
// decoding run as tasks on the general background queue, one per sample or
// per batch row, and fail the returned promise. Every other case returns an
// already fulfilled promise.
namespace morvenic_core {

async::promise<nd::array> media_convert_sample(nd::array value, const image_type& t);
async::promise<nd::array> media_convert_batch(nd::array batch, const image_type& t);
async::promise<nd::array> media_decode_sample(nd::array value, const image_type& t);
async::promise<nd::array> media_decode_batch(nd::array batch, const image_type& t);

async::promise<nd::array> media_convert_sample(nd::array value, const binary_mask_type& t);
async::promise<nd::array> media_convert_batch(nd::array batch, const binary_mask_type& t);
async::promise<nd::array> media_decode_sample(nd::array value, const binary_mask_type& t);
async::promise<nd::array> media_decode_batch(nd::array batch, const binary_mask_type& t);

async::promise<nd::array> media_convert_sample(nd::array value, const segment_mask_type& t);
async::promise<nd::array> media_convert_batch(nd::array batch, const segment_mask_type& t);
async::promise<nd::array> media_decode_sample(nd::array value, const segment_mask_type& t);
async::promise<nd::array> media_decode_batch(nd::array batch, const segment_mask_type& t);

async::promise<nd::array> media_convert_sample(nd::array value, const video_type& t);
async::promise<nd::array> media_convert_batch(nd::array batch, const video_type& t);
async::promise<nd::array> media_decode_sample(nd::array value, const video_type& t);
async::promise<nd::array> media_decode_batch(nd::array batch, const video_type& t);

async::promise<nd::array> media_convert_sample(nd::array value, const medical_type& t);
async::promise<nd::array> media_convert_batch(nd::array batch, const medical_type& t);
async::promise<nd::array> media_decode_sample(nd::array value, const medical_type& t);
async::promise<nd::array> media_decode_batch(nd::array batch, const medical_type& t);

async::promise<nd::array> media_convert_sample(nd::array value, const audio_type& t);
async::promise<nd::array> media_convert_batch(nd::array batch, const audio_type& t);
async::promise<nd::array> media_decode_sample(nd::array value, const audio_type& t);
async::promise<nd::array> media_decode_batch(nd::array batch, const audio_type& t);

async::promise<nd::array> media_convert_sample(nd::array value, const mesh_type& t);
async::promise<nd::array> media_convert_batch(nd::array batch, const mesh_type& t);
async::promise<nd::array> media_decode_sample(nd::array value, const mesh_type& t);
async::promise<nd::array> media_decode_batch(nd::array batch, const mesh_type& t);

// Decodes one stored sample. A null compression is detected from the leading
// bytes. png and jpeg give (height, width, channels) pixels, lz4 and zstd the
// decompressed payload, any other code the bytes as they are, each in
// `dtype` with `shape` when one is given; NIfTI and DICOM files keep their
// own dtype and dimensions. Throws when the decoded bytes do not fill the
// shape exactly, and unsupported_sample_compression for codes above 18.
nd::array decompress_sample(const std::uint8_t* data, std::size_t size, nd::dtype dtype, std::uint8_t compression,
                            const std::optional<icm::shape>& shape = std::nullopt);

// Decodes the bytes of a linked image file, whose format they tell: TIFF
// (either byte order), BMP and JPEG 2000 files give their pixels as
// (height, width, channels) in `dtype` (8-bit samples keep their values in
// wider dtypes; 16-bit gray TIFF samples and JPEG 2000 samples wider than 8
// bits keep theirs in a dtype of 2 bytes or more and give their top bits to
// 8-bit dtypes); a file of one
// of these formats that does not decode throws undecodable_linked_image
// naming the format. Any other file as decompress_sample does with a null
// compression.
nd::array decompress_linked_image(const std::uint8_t* data, std::size_t size, nd::dtype dtype);

} // namespace morvenic_core
