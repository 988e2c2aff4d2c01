/*
 * Converts rows to JSON under the operand rules and walks paths through JSON values one step at a
 * time. The two walks accept the same steps and differ in how they report a missing one: a false
 * return or an exception.
 */
#include "query_core/json_rows.hpp"

#include "icm/exception.hpp"
#include "query_core/json_of_row.hpp"

namespace sqx::impl {

icm::const_json row_to_json(const nd::array& row)
{
    return query_core::json_of_row(row, query_core::json_row_rules::operands());
}

bool try_json_at_path(const icm::const_json& value, const json_steps& path, icm::const_json& out) noexcept
{
    try {
        icm::const_json current = value;
        for (const json_step& step : path) {
            if (const auto* key = std::get_if<std::string>(&step)) {
                // The kind is tested first, so a key step on an array or a number counts as
                // missing.
                if (!current.is_object() || !current.contains(*key)) {
                    return false;
                }
                current = current[std::string_view(*key)];
            } else {
                const std::int64_t i = std::get<std::int64_t>(step);
                if (!current.is_array() || i < 0 || static_cast<std::uint64_t>(i) >= current.size()) {
                    return false;
                }
                current = current[static_cast<std::size_t>(i)];
            }
        }
        // Written only after the last step, so a missing step leaves the caller's value as it was.
        out = std::move(current);
        return true;
    } catch (...) {
        // The function is noexcept, so an exception let out here would end the process; it counts
        // as no value instead.
        return false;
    }
}

icm::const_json json_at_path(const icm::const_json& value, const json_steps& path)
{
    // For {"a": [5, 7]} the steps "a" and 1 move to the array and then to 7.
    icm::const_json current = value;
    for (const json_step& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            if (!current.is_object() || !current.contains(*key)) {
                throw icm::exception("Key not found");
            }
            current = current[std::string_view(*key)];
        } else {
            const std::int64_t i = std::get<std::int64_t>(step);
            // A negative index is out of range and does not count from the end.
            if (!current.is_array() || i < 0 || static_cast<std::uint64_t>(i) >= current.size()) {
                throw icm::exception("Index out of range");
            }
            current = current[static_cast<std::size_t>(i)];
        }
    }
    return current;
}

} // namespace sqx::impl
