#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace morvenic_core {

// Root of the column type layer's errors.
BASE_EXCEPTION_CLASS(exception, base::exception);

BASE_EXCEPTION_TEXT(unknown_type_kind, exception, "The type kind '{}' is unknown", std::string_view);

BASE_EXCEPTION_TEXT(invalid_sequence_of_sequence, exception, "A sequence of sequence is not allowed");

// Linked data that cannot be read back as the link's inner type.
BASE_EXCEPTION_CLASS(invalid_link_data, exception);

// A compression code in an error text, written as its name (the error
// classes take the code itself).
struct compression_code {
    compression_code(std::uint8_t value) noexcept : code(value) {}
    std::uint8_t code;
};

// The name of the code: what fills an error text's field for it.
std::string message_field(compression_code compression);

BASE_EXCEPTION_TEXT(invalid_text_compression, exception,
                    "Provided Text compression '{}' is not supported. Only null, lz4 and zstd are supported",
                    compression_code);

BASE_EXCEPTION_TEXT(invalid_image_compression, exception,
                    "Provided image compression '{}' is not supported. Only null, jpg and png are supported",
                    compression_code);

BASE_EXCEPTION_TEXT(invalid_binary_mask_compression, exception,
                    "Provided 'binary_mask' compression '{}' is not supported. Only null and lz4 are supported",
                    compression_code);

BASE_EXCEPTION_TEXT(invalid_segment_mask_compression, exception,
                    "Provided 'segment_mask' compression '{}' is not supported. Only null, lz4 and png are supported",
                    compression_code);

BASE_EXCEPTION_TEXT(invalid_medical_compression, exception,
                    "Provided 'medical' compression '{}' is not supported. Supported: null (raw bytes pass-through), "
                    "nii, nii.gz, dcm",
                    compression_code);

BASE_EXCEPTION_TEXT(invalid_audio_compression, exception,
                    "Provided 'audio' compression '{}' is not supported. Only null, wav and mp3 are supported",
                    compression_code);

BASE_EXCEPTION_TEXT(invalid_video_compression, exception,
                    "Provided image compression '{}' is not supported. Only mp4 are supported", compression_code);

// "Provided sample compression '{}' is not supported. Only {} are supported"
class unsupported_sample_compression : public exception {
public:
    unsupported_sample_compression(std::string_view compression_name, std::string_view supported);
    // "Provided sample compression '{}' is not supported"
    explicit unsupported_sample_compression(std::string_view compression_name);
};

// Encoded image bytes whose header gives no shape; the first field names
// the row, the second what the header reader found.
BASE_EXCEPTION_TEXT(unreadable_image_header, exception, "The image header of {} cannot be read: {}", std::string_view,
                    std::string_view);

BASE_EXCEPTION_TEXT(unsupported_chunk_compression, exception,
                    "Provided chunk compression '{}' is not supported. Only lz4 is supported", std::string_view);

BASE_EXCEPTION_TEXT(unknown_bbox_type, exception, "The coordinate format '{}' is unknown", std::string_view);

BASE_EXCEPTION_TEXT(unknown_bbox_type_pixel_format, exception, "The coordinate system pixel format '{}' is unknown",
                    std::string_view);

BASE_EXCEPTION_TEXT(invalid_chunk_strategy_type, exception, "The chunk strategy type '{}' is invalid",
                    std::string_view);

BASE_EXCEPTION_TEXT(unknown_format, exception, "The format '{}' is unknown", std::string_view);

// Refusals of the sample conversions.

// "Data for the embedding column must have {} size provided {}", or without
// sizes "Data for the embedding column must have size, provided empty array".
class embedding_size_mismatch : public exception {
public:
    embedding_size_mismatch();
    embedding_size_mismatch(std::uint64_t expected, std::uint64_t given);
};

// "Data for the embedding column must be a vector of {} values, provided a
// scalar value"; for a size of 0 "... must be a vector, provided a scalar value".
class embedding_scalar_sample : public exception {
public:
    explicit embedding_scalar_sample(std::uint32_t size);
};

BASE_EXCEPTION_TEXT(invalid_text_type, exception, "The data type '{}' can't be converted to text", std::string_view);

BASE_EXCEPTION_TEXT(invalid_polygon_shape, exception, "Input Polygon shape '{}' is invalid ", std::string_view);

BASE_EXCEPTION_TEXT(unexpected_input_data_for_audio_column, exception,
                    "AudioType column expects wav or mp3 compression, got unknown");

// "AudioType column expects compressed binary data as input, but received
// data with type '{}'"
BASE_EXCEPTION_TEXT(unexpected_audio_type_input_data, exception,
                    "AudioType column expects compressed binary data as input, but received data with type '{}'",
                    std::string_view);

// "MedicalType column expects compressed binary data as input, but received
// data with type '{}'"
BASE_EXCEPTION_TEXT(unexpected_medical_type_input_data, exception,
                    "MedicalType column expects compressed binary data as input, but received data with type '{}'",
                    std::string_view);

// "MedicalType column with DICOM compression got unexpected NIFTI compressed
// data ad an input"
BASE_EXCEPTION_TEXT(unexpected_input_data_for_dicom_column, exception,
                    "MedicalType column with DICOM compression got unexpected NIFTI compressed data ad an input");

// "MeshType column expects compressed binary data as input, but received data
// with type '{}'"
BASE_EXCEPTION_TEXT(unexpected_mesh_type_input_data, exception,
                    "MeshType column expects compressed binary data as input, but received data with type '{}'",
                    std::string_view);

BASE_EXCEPTION_TEXT(unexpected_input_data_for_mesh_column, exception,
                    "MeshType column with {} compression got unexpected mesh format data as input", std::string_view);

// A linked image file of a format the column decodes (TIFF, BMP, JPEG 2000)
// that its decoder refused; the first field names the format, the second
// the decoder's reason.
BASE_EXCEPTION_TEXT(undecodable_linked_image, exception, "The linked {} file cannot be decoded: {}", std::string_view,
                    std::string_view);

// Mesh file bytes that hold fewer vertices, faces or facets than their
// header or syntax promises, or none; the first field names the row, the
// second what is missing.
BASE_EXCEPTION_TEXT(incomplete_mesh_sample, exception, "The mesh of {} is incomplete: {}", std::string_view,
                    std::string_view);

// A mesh file with a face naming a vertex the file does not hold; the first
// field names the row, the second the face.
BASE_EXCEPTION_TEXT(invalid_mesh_faces, exception, "The mesh of {} has a face of a vertex it does not hold: {}",
                    std::string_view, std::string_view);

BASE_EXCEPTION_TEXT(wrong_video_dtype, exception, "Video type only supports byte arrays, but got '{}'",
                    std::string_view);

// A video is stored as its file and a None cannot be stored in a plain video
// column; a nullable column keeps None values.
BASE_EXCEPTION_TEXT(none_in_video_column, exception,
                    "Video type does not accept None values; use a nullable video column");

} // namespace morvenic_core
