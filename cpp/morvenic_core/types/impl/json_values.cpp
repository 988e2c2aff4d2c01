/*
 * Converts single JSON values to and from the compression codes, dtypes and counts of the column
 * types. JSON null stands for no compression or an unknown dtype. Unrecognised names are handled
 * differently: a compression name falls back to the unknown code with a warning, a dtype name
 * throws.
 */
#include "morvenic_core/types/impl/json_values.hpp"

#include <limits>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "icm/json_wrapper/json_error.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic_core::impl {

std::uint8_t read_compression_value(const icm::const_simd_json& value)
{
    if (value.is_null()) {
        return compression::null;
    }
    return compression_from_name(value.get_string());
}

icm::json write_compression_value(std::uint8_t code)
{
    // Unknown codes are written as null too, so they read back as no compression, not as unknown.
    if (code == compression::null || code >= compression::unknown) {
        return icm::json(nullptr);
    }
    return icm::json(compression_name(code));
}

void warn_null_datatype() noexcept
{
    base::log_warning(base::logger_names::root, "null datatype");
}

nd::dtype read_dtype_value(const icm::const_simd_json& value)
{
    if (value.is_null()) {
        warn_null_datatype();
        return nd::dtype::unknown;
    }
    const std::string_view name = value.get_string();
    const nd::dtype d = nd::dtype_from_name(name);
    // The lookup reports failure as unknown, so null is the one input that yields that dtype here.
    if (d == nd::dtype::unknown) {
        throw nd::unknown_dtype(name);
    }
    return d;
}

icm::json write_dtype_value(nd::dtype d)
{
    if (d == nd::dtype::unknown) {
        return icm::json(nullptr);
    }
    return icm::json(nd::dtype_name(d));
}

std::uint32_t read_count(const icm::const_simd_json& value)
{
    const std::uint64_t count = value.get_uint64();
    // Checked before the cast, which would wrap: 4294967295 passes, while 4294967296 would become
    // 0.
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        icm::impl::throw_number_out_of_range();
    }
    return static_cast<std::uint32_t>(count);
}

void require_object(const icm::const_simd_json& value)
{
    if (!value.is_object()) {
        icm::impl::throw_incorrect_type();
    }
}

} // namespace morvenic_core::impl
