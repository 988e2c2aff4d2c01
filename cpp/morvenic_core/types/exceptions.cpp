#include "morvenic_core/types/exceptions.hpp"

#include <utility>

#include <fmt/format.h>

#include "morvenic_core/types/compression_names.hpp"

namespace morvenic_core {

exception::exception(std::string message) : base::exception(std::move(message)) {}

unknown_type_kind::unknown_type_kind(std::string_view kind_name)
    : exception(fmt::format("The type kind '{}' is unknown", kind_name))
{
}

invalid_sequence_of_sequence::invalid_sequence_of_sequence()
    : exception("A sequence of sequence is not allowed")
{
}

invalid_text_compression::invalid_text_compression(std::uint8_t compression)
    : exception(fmt::format("Provided Text compression '{}' is not supported. Only null, lz4 and zstd are supported",
                            compression_name(compression)))
{
}

invalid_image_compression::invalid_image_compression(std::uint8_t compression)
    : exception(fmt::format("Provided image compression '{}' is not supported. Only null, jpg and png are supported",
                            compression_name(compression)))
{
}

invalid_binary_mask_compression::invalid_binary_mask_compression(std::uint8_t compression)
    : exception(fmt::format(
          "Provided 'binary_mask' compression '{}' is not supported. Only null and lz4 are supported",
          compression_name(compression)))
{
}

invalid_segment_mask_compression::invalid_segment_mask_compression(std::uint8_t compression)
    : exception(fmt::format(
          "Provided 'segment_mask' compression '{}' is not supported. Only null, lz4 and png are supported",
          compression_name(compression)))
{
}

invalid_medical_compression::invalid_medical_compression(std::uint8_t compression)
    : exception(fmt::format("Provided 'medical' compression '{}' is not supported. Supported: null (raw bytes "
                            "pass-through), nii, nii.gz, dcm",
                            compression_name(compression)))
{
}

invalid_audio_compression::invalid_audio_compression(std::uint8_t compression)
    : exception(fmt::format("Provided 'audio' compression '{}' is not supported. Only null, wav and mp3 are supported",
                            compression_name(compression)))
{
}

invalid_video_compression::invalid_video_compression(std::uint8_t compression)
    : exception(fmt::format("Provided 'video' compression '{}' is not supported. Only mp4 is supported",
                            compression_name(compression)))
{
}

unsupported_sample_compression::unsupported_sample_compression(std::string_view compression_name,
                                                               std::string_view supported)
    : exception(fmt::format("Provided sample compression '{}' is not supported. Only {} are supported",
                            compression_name, supported))
{
}

unsupported_sample_compression::unsupported_sample_compression(std::string_view compression_name)
    : exception(fmt::format("Provided sample compression '{}' is not supported", compression_name))
{
}

unsupported_chunk_compression::unsupported_chunk_compression(std::string_view compression_name)
    : exception(
          fmt::format("Provided chunk compression '{}' is not supported. Only lz4 is supported", compression_name))
{
}

unknown_bbox_type::unknown_bbox_type(std::string_view mode)
    : exception(fmt::format("The coordinate format '{}' is unknown", mode))
{
}

unknown_bbox_type_pixel_format::unknown_bbox_type_pixel_format(std::string_view pixel_type)
    : exception(fmt::format("The coordinate system pixel format '{}' is unknown", pixel_type))
{
}

invalid_chunk_strategy_type::invalid_chunk_strategy_type(std::string_view strategy)
    : exception(fmt::format("The chunk strategy type '{}' is invalid", strategy))
{
}

unknown_format::unknown_format(std::string_view format)
    : exception(fmt::format("The format '{}' is unknown", format))
{
}

embedding_size_mismatch::embedding_size_mismatch()
    : exception("Data for the embedding column must have size, provided empty array")
{
}

embedding_size_mismatch::embedding_size_mismatch(std::uint64_t expected, std::uint64_t given)
    : exception(fmt::format("Data for the embedding column must have {} size provided {}", expected, given))
{
}

embedding_scalar_sample::embedding_scalar_sample(std::uint32_t size)
    : exception(size == 0
                    ? std::string("Data for the embedding column must be a vector, provided a scalar value")
                    : fmt::format("Data for the embedding column must be a vector of {} values, provided a scalar value",
                                  size))
{
}

invalid_text_type::invalid_text_type(std::string_view dtype_name)
    : exception(fmt::format("The data type '{}' can't be converted to text", dtype_name))
{
}

invalid_polygon_shape::invalid_polygon_shape(std::string_view shape_text)
    : exception(fmt::format("Input Polygon shape '{}' is invalid ", shape_text))
{
}

unexpected_input_data_for_audio_column::unexpected_input_data_for_audio_column()
    : exception("AudioType column expects wav or mp3 compression, got unknown")
{
}

unexpected_audio_type_input_data::unexpected_audio_type_input_data(std::string_view dtype_name)
    : exception(fmt::format(
          "AudioType column expects compressed binary data as input, but received data with type '{}'", dtype_name))
{
}

unexpected_medical_type_input_data::unexpected_medical_type_input_data(std::string_view dtype_name)
    : exception(fmt::format(
          "MedicalType column expects compressed binary data as input, but received data with type '{}'", dtype_name))
{
}

unexpected_input_data_for_dicom_column::unexpected_input_data_for_dicom_column()
    : exception("MedicalType column with DICOM compression got unexpected NIFTI compressed data ad an input")
{
}

unexpected_mesh_type_input_data::unexpected_mesh_type_input_data(std::string_view dtype_name)
    : exception(fmt::format(
          "MeshType column expects compressed binary data as input, but received data with type '{}'", dtype_name))
{
}

unexpected_input_data_for_mesh_column::unexpected_input_data_for_mesh_column(std::string_view compression_name)
    : exception(
          fmt::format("MeshType column with {} compression got unexpected mesh format data as input", compression_name))
{
}

wrong_video_dtype::wrong_video_dtype(std::string_view dtype_name)
    : exception(fmt::format("Video type only supports byte arrays, but got '{}'", dtype_name))
{
}

} // namespace morvenic_core
