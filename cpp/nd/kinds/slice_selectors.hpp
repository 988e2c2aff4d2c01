#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include <boost/container/small_vector.hpp>

#include "icm/index_mapping.hpp"

namespace nd {

// A range of positions along one dimension: start, start + step, ... up to
// (not including) stop. A single index is encoded as the spec whose stop is
// the smallest and whose step the largest signed 64-bit value; its start is
// the index (0 when absent).
struct slice_spec {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> stop;
    std::int64_t step = 1;

    static constexpr std::int64_t single_index_stop = std::numeric_limits<std::int64_t>::min();
    static constexpr std::int64_t single_index_step = std::numeric_limits<std::int64_t>::max();

    // The single-index entry for position i.
    static slice_spec single_index(std::int64_t i) noexcept
    {
        return slice_spec{i, single_index_stop, single_index_step};
    }
    [[nodiscard]] bool is_single_index() const noexcept
    {
        return stop.has_value() && *stop == single_index_stop && step == single_index_step;
    }

    friend bool operator==(const slice_spec&, const slice_spec&) = default;
};

// What one leading dimension selects: a range spec, or an index mapping used
// as it is.
using dimension_selector = std::variant<slice_spec, icm::index_mapping_t<long>>;

// Selectors in dimension order.
using dimension_selectors = boost::container::small_vector<dimension_selector, 4>;

namespace impl {

// The selector as a mapping over a dimension of extent e: a mapping is
// copied; a single-index spec becomes a single_index mapping; any other spec
// becomes the slice [start or 0, min(stop, e) or e) with its step. Throws
// std::bad_variant_access for a valueless selector and nd::invalid_operation
// "slice step cannot be zero".
icm::index_mapping_t<long> to_index_mapping(const dimension_selector& selector, std::int64_t e);

} // namespace impl
} // namespace nd
