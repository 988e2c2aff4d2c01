#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace morvenic_core {

// Root of the column type layer's errors.
class exception : public base::exception {
public:
    explicit exception(std::string message);
};

// "The type kind '{}' is unknown"
class unknown_type_kind : public exception {
public:
    explicit unknown_type_kind(std::string_view kind_name);
};

// "A sequence of sequence is not allowed"
class invalid_sequence_of_sequence : public exception {
public:
    invalid_sequence_of_sequence();
};

// The compression errors take the compression code and print its name.
class invalid_text_compression : public exception {
public:
    explicit invalid_text_compression(std::uint8_t compression);
};

class invalid_image_compression : public exception {
public:
    explicit invalid_image_compression(std::uint8_t compression);
};

class invalid_binary_mask_compression : public exception {
public:
    explicit invalid_binary_mask_compression(std::uint8_t compression);
};

class invalid_segment_mask_compression : public exception {
public:
    explicit invalid_segment_mask_compression(std::uint8_t compression);
};

class invalid_medical_compression : public exception {
public:
    explicit invalid_medical_compression(std::uint8_t compression);
};

class invalid_audio_compression : public exception {
public:
    explicit invalid_audio_compression(std::uint8_t compression);
};

class invalid_video_compression : public exception {
public:
    explicit invalid_video_compression(std::uint8_t compression);
};

// "Provided sample compression '{}' is not supported. Only {} are supported"
class unsupported_sample_compression : public exception {
public:
    unsupported_sample_compression(std::string_view compression_name, std::string_view supported);
    // "Provided sample compression '{}' is not supported"
    explicit unsupported_sample_compression(std::string_view compression_name);
};

// "Provided chunk compression '{}' is not supported. Only lz4 is supported"
class unsupported_chunk_compression : public exception {
public:
    explicit unsupported_chunk_compression(std::string_view compression_name);
};

// "The coordinate format '{}' is unknown"
class unknown_bbox_type : public exception {
public:
    explicit unknown_bbox_type(std::string_view mode);
};

// "The coordinate system pixel format '{}' is unknown"
class unknown_bbox_type_pixel_format : public exception {
public:
    explicit unknown_bbox_type_pixel_format(std::string_view pixel_type);
};

// "The chunk strategy type '{}' is invalid"
class invalid_chunk_strategy_type : public exception {
public:
    explicit invalid_chunk_strategy_type(std::string_view strategy);
};

// "The format '{}' is unknown"
class unknown_format : public exception {
public:
    explicit unknown_format(std::string_view format);
};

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

// "The data type '{}' can't be converted to text"
class invalid_text_type : public exception {
public:
    explicit invalid_text_type(std::string_view dtype_name);
};

// "Input Polygon shape '{}' is invalid " (the text ends with a blank).
class invalid_polygon_shape : public exception {
public:
    explicit invalid_polygon_shape(std::string_view shape_text);
};

// "AudioType column expects wav or mp3 compression, got unknown"
class unexpected_input_data_for_audio_column : public exception {
public:
    unexpected_input_data_for_audio_column();
};

// "AudioType column expects compressed binary data as input, but received
// data with type '{}'"
class unexpected_audio_type_input_data : public exception {
public:
    explicit unexpected_audio_type_input_data(std::string_view dtype_name);
};

// "MedicalType column expects compressed binary data as input, but received
// data with type '{}'"
class unexpected_medical_type_input_data : public exception {
public:
    explicit unexpected_medical_type_input_data(std::string_view dtype_name);
};

// "MedicalType column with DICOM compression got unexpected NIFTI compressed
// data ad an input"
class unexpected_input_data_for_dicom_column : public exception {
public:
    unexpected_input_data_for_dicom_column();
};

// "MeshType column expects compressed binary data as input, but received data
// with type '{}'"
class unexpected_mesh_type_input_data : public exception {
public:
    explicit unexpected_mesh_type_input_data(std::string_view dtype_name);
};

// "MeshType column with {} compression got unexpected mesh format data as input"
class unexpected_input_data_for_mesh_column : public exception {
public:
    explicit unexpected_input_data_for_mesh_column(std::string_view compression_name);
};

// "Video type only supports byte arrays, but got '{}'"
class wrong_video_dtype : public exception {
public:
    explicit wrong_video_dtype(std::string_view dtype_name);
};

} // namespace morvenic_core
