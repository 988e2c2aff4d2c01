/*
 * Reads a dtype from either JSON representation, with both entry points sharing one path for empty
 * values and one for names.
 */
#include "nd/values/dtype_json.hpp"

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"

namespace nd {

namespace {

dtype parse_named(std::string_view name)
{
    const auto d = dtype_from_name(name);
    // The literal name "unknown" throws here as well; only null or {} yields dtype::unknown.
    if (d == dtype::unknown) {
        throw unknown_dtype(name);
    }
    return d;
}

dtype null_dtype()
{
    base::log_warning(base::logger_names::root, "null datatype");
    return dtype::unknown;
}

} // namespace

dtype dtype_from_json(const icm::json& value)
{
    // Tested before get_string, which accepts only strings; a non-empty object falls through to
    // its type error.
    if (value.is_null() || (value.is_object() && value.size() == 0)) {
        return null_dtype();
    }
    return parse_named(value.get_string());
}

dtype dtype_from_simd_json(const icm::const_simd_json& element)
{
    if (element.is_null() || (element.is_object() && element.size() == 0)) {
        return null_dtype();
    }
    return parse_named(element.get_string());
}

} // namespace nd
