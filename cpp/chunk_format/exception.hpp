#pragma once

#include <cstdint>
#include <string>

#include "base/exception.hpp"
#include "codecs/payload/compression.hpp"

namespace chunk_format {

// Root of the chunk errors; carries only its message.
BASE_EXCEPTION_CLASS(exception, base::exception);

// A lookup outside a chunk's samples, or a stored chunk whose tables do not
// fit its bytes.
class chunk_corrupted : public exception {
public:
    chunk_corrupted();
    explicit chunk_corrupted(std::string message);
};

BASE_EXCEPTION_TEXT(dimensions_mismatch, exception,
                    "Can't append array with dimensions '{}' to column with dimensions '{}'", std::size_t, std::size_t);

class wrong_sample_compression : public exception {
public:
    explicit wrong_sample_compression(codecs::compression compression);
};

class compression_type_is_not_supported : public exception {
public:
    explicit compression_type_is_not_supported(codecs::compression compression);
};

BASE_EXCEPTION_TEXT(byte_position_index_out_of_chunk, exception, "");

BASE_EXCEPTION_TEXT(shape_index_out_of_chunk, exception, "");

BASE_EXCEPTION_TEXT(unspecified_dtype, exception, "");

} // namespace chunk_format
