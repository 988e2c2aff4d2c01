#pragma once

#include <cstdint>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "nd/values/dtype.hpp"

// Scalar values shared by the column type documents.
namespace morvenic_core::impl {

// JSON null is null; a string goes through the compression name parser;
// anything else is a JSON type error.
std::uint8_t read_compression_value(const icm::const_simd_json& value);
// JSON null for null and codes above 18, the name otherwise.
icm::json write_compression_value(std::uint8_t code);

// JSON null gives unknown (with the warning "null datatype"); a string is
// parsed as a dtype name, and one that parses to unknown throws
// nd::unknown_dtype "Unknown dtype: <name>".
nd::dtype read_dtype_value(const icm::const_simd_json& value);
// The dtype's name; unknown, which the reader takes only as null, as null.
icm::json write_dtype_value(nd::dtype d);

// A JSON integer from 0 to 2^32 - 1; other values are JSON type errors.
std::uint32_t read_count(const icm::const_simd_json& value);

// Refuses a value that is not a JSON object with the JSON type error.
void require_object(const icm::const_simd_json& value);

// The warning that a null dtype was read.
void warn_null_datatype() noexcept;

} // namespace morvenic_core::impl
