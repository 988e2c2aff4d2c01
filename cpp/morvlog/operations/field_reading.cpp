/*
 * Thin wrappers over the JSON reader that fix which error a decoder gets when a field is missing,
 * misplaced or of the wrong kind.
 */
#include "morvlog/operations/field_reading.hpp"

#include "icm/exception.hpp"

namespace morvenic::impl::field_reading {

icm::const_simd_json required(const icm::const_simd_json& value, std::string_view key)
{
    return value[key];
}

icm::const_simd_json pair(const icm::const_simd_json& value, std::string_view long_key, std::string_view short_key)
{
    return value.at(long_key, short_key);
}

icm::const_simd_json element(const icm::const_simd_json& value, std::size_t position)
{
    // The kind is tested first, so a size is only asked of an array; position 2 of a two-element
    // array already fails.
    if (!value.is_array() || value.size() <= position) {
        throw icm::exception("Index out of range");
    }
    return value[position];
}

// The size is asked for only for its type check, before the range is handed out.
icm::const_simd_json::range<icm::const_simd_json::element_iterator> array_elements(const icm::const_simd_json& value)
{
    (void)value.array_size();
    return value.elements();
}

std::uint64_t unsigned_integer(const icm::const_simd_json& value)
{
    return value.get_uint64();
}

std::int64_t signed_integer(const icm::const_simd_json& value)
{
    return value.get_int64();
}

std::string string(const icm::const_simd_json& value)
{
    return std::string(value.get_string());
}

} // namespace morvenic::impl::field_reading
