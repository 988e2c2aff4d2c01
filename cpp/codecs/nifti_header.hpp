#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace codecs::impl {

// The fields of a NIfTI-1 or NIfTI-2 header that decoding needs, widened to
// the NIfTI-2 types and in native byte order.
struct nifti_header {
    int version = 0;             // 1 or 2
    bool swapped = false;        // stored in the other byte order
    std::size_t header_size = 0; // 348 or 540
    std::int16_t datatype = 0;
    std::array<std::int64_t, 8> dim{}; // dim[0] is the rank
    std::array<double, 8> pixdim{};
    double vox_offset = 0;
    int qform_code = 0;
    int sform_code = 0;
    std::array<double, 3> quatern{}; // b, c, d
    std::array<std::array<double, 4>, 3> srow{};
};

// Parses the binary header at the start of the bytes. Returns nothing (after
// a diagnostic on standard error) when the bytes hold no valid single-file
// NIfTI header: wrong size field or magic, rank outside 1..7, a non-positive
// extent within the rank.
std::optional<nifti_header> parse_nifti_header(const std::uint8_t* data, std::size_t size);

// Euclidean norms of the first three columns of the header's spatial
// transform: quaternion form when qform_code >= 1, else the affine rows when
// sform_code >= 1, else pixdim[1..3] with 0 read as 1.
std::array<double, 3> nifti_axis_spacing(const nifti_header& header);

} // namespace codecs::impl
