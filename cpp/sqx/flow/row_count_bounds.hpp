#pragma once

#include <cstdint>
#include <string_view>

namespace sqx::impl {

// The most rows a sample or an ungrouping may produce.
inline constexpr std::int64_t max_produced_rows = 2147483647;

// Refuses, before anything is allocated, a count of produced rows above
// `max_produced_rows` or one whose list of `bytes_per_row` bytes a row would
// not fit in the memory the process has left (asked only past 64 MiB). `what` names the count in the
// message ("Sample count", "UNGROUP BY count").
void check_produced_rows(std::string_view what, std::int64_t count, std::uint64_t bytes_per_row);

} // namespace sqx::impl
