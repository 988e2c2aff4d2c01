#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/exception.hpp"
#include "codecs/payload/byte_vector.hpp"
#include "icm/vector.hpp"

namespace codecs {

// A NIfTI-1 or NIfTI-2 image read from memory.
struct nifti_image {
    // 0..2: voxel count times spacing of the first three axes (truncated
    // toward zero; 0 for axes the image does not have); 3: channel count;
    // 4..9: zero.
    icm::vector<std::int32_t> extents;
    std::uint8_t dtype = 0;           // nd dtype code
    byte_vector voxels;               // as stored, no scaling, file byte order swapped to native
    icm::vector<std::uint32_t> shape; // dim[ndim] .. dim[1], then the channel count
};

// Decodes a NIfTI file (NIfTI-1 or NIfTI-2, either byte order), plain or
// gzip-compressed. `expected_voxel_bytes` only sizes the first decompression
// buffer. Throws codecs::exception "Complex nifti is not supported." for
// complex datatypes and "Unknown nifti data type." for other datatypes and for
// input that cannot be read at all (bad or inconsistent header, truncated
// voxel data, failed decompression); the reason of the latter goes to
// standard error first.
nifti_image nifti_decode(const std::uint8_t* data, std::size_t size, std::int64_t expected_voxel_bytes);

} // namespace codecs
