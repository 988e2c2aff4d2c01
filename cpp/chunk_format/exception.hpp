#pragma once

#include <cstdint>
#include <string>

#include "base/exception.hpp"
#include "codecs/payload/compression.hpp"

namespace chunk_format {

// Root of the chunk errors; carries only its message.
class exception : public base::exception {
public:
    explicit exception(std::string message);
};

// A lookup outside a chunk's samples, or a stored chunk whose tables do not
// fit its bytes.
class chunk_corrupted : public exception {
public:
    chunk_corrupted();
    explicit chunk_corrupted(std::string message);
};

class dimensions_mismatch : public exception {
public:
    dimensions_mismatch(std::size_t sample_dimensions, std::size_t column_dimensions);
};

class wrong_sample_compression : public exception {
public:
    explicit wrong_sample_compression(codecs::compression compression);
};

class compression_type_is_not_supported : public exception {
public:
    explicit compression_type_is_not_supported(codecs::compression compression);
};

class byte_position_index_out_of_chunk : public exception {
public:
    byte_position_index_out_of_chunk();
};

class shape_index_out_of_chunk : public exception {
public:
    shape_index_out_of_chunk();
};

class unspecified_dtype : public exception {
public:
    unspecified_dtype();
};

} // namespace chunk_format
