/*
 * Builds the messages of the chunk errors; the two compression errors append the identifier's JSON
 * text, which shows which compression was refused.
 */
#include "chunk_format/exception.hpp"

#include <utility>

#include "codecs/payload/compression.hpp"
#include "icm/json_wrapper/json.hpp"

namespace chunk_format {

// bytes_of_sample and shape_of_sample throw this form when a sample index lies past the tables.
chunk_corrupted::chunk_corrupted() : exception("chunk id encoder is corrupted") {}

chunk_corrupted::chunk_corrupted(std::string message) : exception(std::move(message)) {}

wrong_sample_compression::wrong_sample_compression(codecs::compression compression)
    : exception("It is not possible to detect sample shape from the compression header: " +
                codecs::compression_to_json(compression).dump())
{
}

compression_type_is_not_supported::compression_type_is_not_supported(codecs::compression compression)
    : exception("Compression type is not supported: " + codecs::compression_to_json(compression).dump())
{
}

} // namespace chunk_format
