#pragma once

#include <cstdint>
#include <span>
#include <utility>

// Rows of one fixed byte width picked out of contiguous memory by position:
// the bulk copy behind reads of selected rows (query results, shuffled
// orders). The width is looked at once per call, never per row.
namespace nd {

// Writes source row rows[i] - base to destination row i, for every i; each
// row is `row_bytes` bytes, and every rows[i] - base must lie inside the
// source. The destination must not overlap the source.
void gather_rows(const std::uint8_t* source, std::uint64_t row_bytes, std::span<const long> rows, long base,
                 std::uint8_t* destination) noexcept;

// The smallest and the largest of the rows, in one pass the compiler
// vectorises; the rows must not be empty.
std::pair<long, long> row_bounds(std::span<const long> rows) noexcept;

} // namespace nd
