/*
 * Rebuilds a lazily evaluated list depth first, so that lists nested inside it are prepared before
 * the list that holds them.
 */
#include "morvenic/container/metadata_value.hpp"

#include <cstdint>
#include <utility>

#include "icm/vector.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"

namespace morvenic::impl {

nd::array prepare_metadata_value(const nd::array& value)
{
    // The order matters: null is ruled out before anything else is asked of the value.
    if (value.is_null() || !value.is_dynamic() || value.ndim() == 0) {
        return value;
    }
    const auto rows = value.size();
    if (rows == 0) {
        return nd::make_empty_array(nd::dtype::object, icm::shape{0});
    }
    icm::vector<nd::array> parts;
    parts.reserve(rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        parts.push_back(prepare_metadata_value(value[i]));
    }
    return nd::impl::make_dynamic_array(std::move(parts));
}

} // namespace morvenic::impl
