/*
 * Puts JSON values and numeric array scalars under one ordering. The comparisons unwrap their
 * arguments and hand them to the container library, while a scalar is first turned into a JSON
 * value and then compared the same way. Less-than and three-way order share one source, so a sort
 * and a direct comparison agree.
 */
#include "query_core/json_equal.hpp"

#include <limits>
#include <string>

#include <rapidjson/document.h>

#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"

namespace sqx::impl {
namespace {

// Tries the signed range, then the unsigned one, and only then gives up exactness: 2^63 is kept as
// an unsigned integer, while 2^64 and -2^63 - 1 become doubles. The range tests run on the 128-bit
// value, before a narrowing cast could cut it.
icm::const_json int128_json(__int128 v)
{
    if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max()) {
        return icm::const_json(static_cast<long>(v));
    }
    if (v > 0 && v <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
        return icm::const_json(static_cast<unsigned long>(v));
    }
    return icm::const_json(static_cast<double>(v));
}

} // namespace

bool json_equal(const icm::const_json& a, const icm::const_json& b)
{
    return icm::json_equal(a.value(), b.value());
}

bool json_less(const icm::const_json& a, const icm::const_json& b)
{
    return icm::json_compare(a.value(), b.value()) < 0;
}

std::int32_t json_compare(const icm::const_json& a, const icm::const_json& b)
{
    return icm::json_compare(a.value(), b.value());
}

icm::const_json scalar_to_json(const nd::array& scalar)
{
    switch (scalar.dtype()) {
    case nd::dtype::boolean: return icm::const_json(scalar.value<bool>(0));
    // Small integers widen to int32 without change, so a uint8 of 200 stays the number 200.
    case nd::dtype::uint8: return icm::const_json(static_cast<std::int32_t>(scalar.value<std::uint8_t>(0)));
    case nd::dtype::uint16: return icm::const_json(static_cast<std::int32_t>(scalar.value<std::uint16_t>(0)));
    case nd::dtype::int8: return icm::const_json(static_cast<std::int32_t>(scalar.value<std::int8_t>(0)));
    case nd::dtype::int16: return icm::const_json(static_cast<std::int32_t>(scalar.value<std::int16_t>(0)));
    case nd::dtype::int32: return icm::const_json(scalar.value<std::int32_t>(0));
    case nd::dtype::uint32: return icm::const_json(scalar.value<std::uint32_t>(0));
    case nd::dtype::int64: return icm::const_json(static_cast<long>(scalar.value<std::int64_t>(0)));
    case nd::dtype::uint64: return icm::const_json(static_cast<unsigned long>(scalar.value<std::uint64_t>(0)));
    case nd::dtype::int128: return int128_json(scalar.value<__int128>(0));
    case nd::dtype::float32:
    case nd::dtype::float64:
    case nd::dtype::bfloat16:
    case nd::dtype::float16: return icm::const_json(scalar.value<double>(0));
    default: throw nd::non_numeric_dtype(nd::dtype_name(scalar.dtype()));
    }
}

std::int32_t compare_json_with_scalar(const icm::const_json& j, const nd::array& scalar)
{
    // A scalar without a numeric JSON form throws here before anything is compared.
    return json_compare(j, scalar_to_json(scalar));
}

} // namespace sqx::impl
