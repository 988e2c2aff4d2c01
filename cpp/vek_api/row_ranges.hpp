#pragma once

#include <cstdint>
#include <utility>

namespace vek_api {

// The row interval [start, end) with both ends normalised against the
// length plus one (a negative end counts from the end; the length itself is
// a valid end) and ordered low to high. Throws std::out_of_range "Index {}
// is out of range. Allowed range is from {} to {}." for an end outside.
std::pair<std::int64_t, std::int64_t> normalize_range(std::int64_t start, std::int64_t end, std::int64_t length);

} // namespace vek_api
