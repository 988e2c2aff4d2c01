#include "sqx/json_rows.hpp"

#include "icm/exception.hpp"
#include "nd/dict.hpp"
#include "nd/exceptions.hpp"

namespace sqx::impl {

icm::const_json row_to_json(const nd::array& row)
{
    switch (row.dtype()) {
    case nd::dtype::boolean:
        return icm::const_json(row.value<bool>(0));
    case nd::dtype::uint8:
    case nd::dtype::uint16:
    case nd::dtype::uint32:
    case nd::dtype::uint64:
        return icm::const_json(static_cast<unsigned long long>(row.value<std::uint64_t>(0)));
    case nd::dtype::int8:
    case nd::dtype::int16:
    case nd::dtype::int32:
    case nd::dtype::int64:
        return icm::const_json(static_cast<long long>(row.value<std::int64_t>(0)));
    case nd::dtype::int128:
        // A JSON number holds at most 64 bits: a value beyond them is written
        // as the nearest double rather than cut.
        return icm::const_json(row.value<double>(0));
    case nd::dtype::float32:
    case nd::dtype::float64:
    case nd::dtype::float16:
    case nd::dtype::bfloat16:
        return icm::const_json(row.value<double>(0));
    case nd::dtype::object:
        return row.value<nd::dict>(0).data();
    case nd::dtype::bytes:
        return icm::const_json();
    case nd::dtype::str:
        throw nd::non_numeric_dtype("str");
    default:
        throw nd::unknown_dtype();
    }
}

bool try_json_at_path(const icm::const_json& value, const json_steps& path, icm::const_json& out) noexcept
{
    try {
        icm::const_json current = value;
        for (const json_step& step : path) {
            if (const auto* key = std::get_if<std::string>(&step)) {
                if (!current.is_object() || !current.contains(*key))
                    return false;
                current = current[std::string_view(*key)];
            } else {
                const std::int64_t i = std::get<std::int64_t>(step);
                if (!current.is_array() || i < 0 || static_cast<std::uint64_t>(i) >= current.size())
                    return false;
                current = current[static_cast<std::size_t>(i)];
            }
        }
        out = std::move(current);
        return true;
    } catch (...) {
        return false;
    }
}

icm::const_json json_at_path(const icm::const_json& value, const json_steps& path)
{
    icm::const_json current = value;
    for (const json_step& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            if (!current.is_object() || !current.contains(*key))
                throw icm::exception("Key not found");
            current = current[std::string_view(*key)];
        } else {
            const std::int64_t i = std::get<std::int64_t>(step);
            if (!current.is_array() || i < 0 || static_cast<std::uint64_t>(i) >= current.size())
                throw icm::exception("Index out of range");
            current = current[static_cast<std::size_t>(i)];
        }
    }
    return current;
}

} // namespace sqx::impl
