/*
 * Builds the texts of the errors that come in more than one wording, and the compression name that
 * fills a message field. Each constructor hands a finished string to the base exception, so these
 * classes hold no fields of their own.
 */
#include "morvenic_core/types/exceptions.hpp"

#include <utility>

#include <fmt/format.h>

#include "morvenic_core/types/compression_names.hpp"

namespace morvenic_core {

// A raw byte converts implicitly to compression_code, so code 1 appears as "png" in the message.
std::string message_field(compression_code compression)
{
    return compression_name(compression.code);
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

embedding_size_mismatch::embedding_size_mismatch()
    : exception("Data for the embedding column must have size, provided empty array")
{
}

// Both sizes have the same type, so swapped arguments still compile; 768 and 512 read "must have
// 768 size provided 512".
embedding_size_mismatch::embedding_size_mismatch(std::uint64_t expected, std::uint64_t given)
    : exception(fmt::format("Data for the embedding column must have {} size provided {}", expected, given))
{
}

// A size of 0 means there is no length to report, so the text leaves the number out.
embedding_scalar_sample::embedding_scalar_sample(std::uint32_t size)
    : exception(size == 0
                    ? std::string("Data for the embedding column must be a vector, provided a scalar value")
                    : fmt::format(
                          "Data for the embedding column must be a vector of {} values, provided a scalar value", size))
{
}

} // namespace morvenic_core
