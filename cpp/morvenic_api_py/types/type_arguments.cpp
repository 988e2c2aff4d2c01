/*
 * Reads the variants that arrive from Python and turns them into core types, dtypes and codes.
 * Each reader tests the alternatives with `get_if` and takes the last one with `std::get`, which
 * cannot throw once the others are ruled out.
 */
#include "morvenic_api_py/types/type_arguments.hpp"

#include "icm/json_wrapper/json.hpp"
#include "nd/values/dtype_json.hpp"

namespace morvenic_api_py::types {

nd::type strict_element_type(const dtype_argument& dtype)
{
    if (const auto* data_type = std::get_if<nd::type>(&dtype)) {
        // Drops the shape: a float32 array of 3 dimensions gives plain float32.
        return nd::type(data_type->scalar());
    }
    return morvenic_core::parse_dtype_name(std::get<std::string>(dtype));
}

nd::dtype lenient_dtype(const dtype_argument& dtype)
{
    if (const auto* data_type = std::get_if<nd::type>(&dtype)) {
        return data_type->dtype();
    }
    // The name is wrapped as a JSON string because this reader takes JSON values.
    return nd::dtype_from_json(icm::json(std::get<std::string>(dtype)));
}

std::uint8_t compression_code(std::string_view name)
{
    std::string lowered(name);
    for (char& c : lowered) {
        // Only ASCII letters change, whatever the locale: "PNG" becomes "png".
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return morvenic_core::compression_from_name(lowered);
}

std::uint8_t optional_compression_code(const std::optional<std::string>& name)
{
    // None never reaches the name reader, but an empty string does.
    return name ? compression_code(*name) : morvenic_core::compression::null;
}

morvenic_core::type column_type_of(const type_argument& description)
{
    if (const auto* data_type = std::get_if<nd::type>(&description)) {
        // Unlike in `strict_element_type`, the DataType is kept whole, shape included.
        return morvenic_core::type::make_generic(*data_type);
    }
    if (const auto* name = std::get_if<std::string>(&description)) {
        return morvenic_core::type::make_generic(morvenic_core::parse_dtype_name(*name));
    }
    return std::get<morvenic_core::type>(description);
}

} // namespace morvenic_api_py::types
