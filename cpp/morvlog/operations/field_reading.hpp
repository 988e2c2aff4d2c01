#pragma once

#include <cstdint>
#include <string>

#include "icm/json_wrapper/const_simd_json.hpp"

// The reading rules that every operation decoder shares.
namespace morvenic::impl::field_reading {

// Value is no object: the JSON reader's incorrect-type error; key missing:
// its no-such-field error.
icm::const_simd_json required(const icm::const_simd_json& value, std::string_view key);
// The short key's value when present, else the long key's; neither:
// icm::exception "Key not found".
icm::const_simd_json pair(const icm::const_simd_json& value, std::string_view long_key, std::string_view short_key);
// Element `position` of an array; no array or too short: icm::exception
// "Index out of range".
icm::const_simd_json element(const icm::const_simd_json& value, std::size_t position);
// The elements of an array; any other kind: the incorrect-type error.
icm::const_simd_json::range<icm::const_simd_json::element_iterator> array_elements(const icm::const_simd_json& value);

std::uint64_t unsigned_integer(const icm::const_simd_json& value);
std::int64_t signed_integer(const icm::const_simd_json& value);
std::string string(const icm::const_simd_json& value);

// Narrower fields keep the low bits of the 64-bit value.
inline std::uint32_t unsigned32(const icm::const_simd_json& value)
{
    return static_cast<std::uint32_t>(unsigned_integer(value));
}
inline std::uint16_t unsigned16(const icm::const_simd_json& value)
{
    return static_cast<std::uint16_t>(unsigned_integer(value));
}
inline std::int32_t signed32(const icm::const_simd_json& value)
{
    return static_cast<std::int32_t>(signed_integer(value));
}

} // namespace morvenic::impl::field_reading
