/*
 * Judges a row count from the cheapest test to the dearest: the fixed cap first, then a size small
 * enough to pass unasked, and last the memory probe.
 */
#include "sqx/flow/row_count_bounds.hpp"

#include <optional>
#include <string>

#include "base/system_resources.hpp"
#include "sqx/compile/exception.hpp"

namespace sqx::impl {

void check_produced_rows(std::string_view what, std::int64_t count, std::uint64_t bytes_per_row)
{
    if (count > max_produced_rows) {
        throw exception(std::string(what) + " " + std::to_string(count) + " is more than " +
                        std::to_string(max_produced_rows) + " rows.");
    }
    // A list this small is no danger; the probe is asked about the rest.
    constexpr std::uint64_t small_list_bytes = std::uint64_t{64} << 20;
    // At 64 bytes a row, counts up to 1048576 return here. Dividing the bound avoids a product
    // that could overflow, and needs a non-zero bytes_per_row.
    if (count <= 0 || static_cast<std::uint64_t>(count) <= small_list_bytes / bytes_per_row) {
        return;
    }
    const std::optional<std::uint64_t> left = base::memory_left_to_process();
    const std::uint64_t memory = left.value_or(base::available_memory());
    if (static_cast<std::uint64_t>(count) > memory / bytes_per_row) {
        throw exception(std::string(what) + " " + std::to_string(count) +
                        " needs more memory than the process has left.");
    }
}

} // namespace sqx::impl
