#include "chunk_format/exception.hpp"

#include <utility>

#include "codecs/payload/compression.hpp"
#include "icm/json_wrapper/json.hpp"

namespace chunk_format {

exception::exception(std::string message)
    : base::exception(std::move(message))
{
}

chunk_corrupted::chunk_corrupted()
    : exception("chunk id encoder is corrupted")
{
}

chunk_corrupted::chunk_corrupted(std::string message)
    : exception(std::move(message))
{
}

dimensions_mismatch::dimensions_mismatch(std::size_t sample_dimensions, std::size_t column_dimensions)
    : exception("Can't append array with dimensions '" + std::to_string(sample_dimensions) +
                "' to column with dimensions '" + std::to_string(column_dimensions) + "'")
{
}

wrong_sample_compression::wrong_sample_compression(codecs::compression compression)
    : exception("It is not possible to detect sample shape from the compression header: " +
                codecs::compression_to_json(compression).dump())
{
}

compression_type_is_not_supported::compression_type_is_not_supported(codecs::compression compression)
    : exception("Compression type is not supported: " + codecs::compression_to_json(compression).dump())
{
}

byte_position_index_out_of_chunk::byte_position_index_out_of_chunk()
    : exception(std::string())
{
}

shape_index_out_of_chunk::shape_index_out_of_chunk()
    : exception(std::string())
{
}

unspecified_dtype::unspecified_dtype()
    : exception(std::string())
{
}

} // namespace chunk_format
