/*
 * Serves row ranges that may contain tiled samples. has_tiled_row finds out from the reader's
 * ordered tile map whether a range holds one. request_each_row starts a read for each row up front
 * and gathers the values into one array when they have arrived.
 */
#include "vek_api/tiled_ranges.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"

namespace vek_api::impl {

bool has_tiled_row(const vek::tensor_reader& tensor, std::int64_t first, std::int64_t end) noexcept
{
    // Tiled rows are keyed by 32-bit rows: none lies past that range.
    const auto& tiles = tensor.tiles();
    if (first >= end || first > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    // The first tiled row at or after first decides: with tiled rows 4 and 9, [5, 9) finds 9 and
    // gives false, while [5, 10) gives true.
    const auto tiled = tiles.lower_bound(static_cast<std::int32_t>(first));
    return tiled != tiles.end() && tiled->first < end;
}

async::promise<nd::array> request_each_row(heimdall::column_view& column, std::int64_t first, std::int64_t end,
                                           storage::fetch_options options)
{
    std::vector<async::promise<nd::array>> rows;
    // Needs first <= end, because a negative difference would turn into a huge unsigned size.
    rows.reserve(static_cast<std::size_t>(end - first));
    for (auto row = first; row < end; ++row) {
        rows.push_back(column.request_sample(row, options));
    }
    return async::when_all(std::move(rows))
        .then(
            [](std::vector<nd::array> values) {
                icm::vector<nd::array> list;
                list.reserve(values.size());
                for (auto& v : values) {
                    list.push_back(std::move(v));
                }
                return nd::impl::make_dynamic_array(std::move(list));
            },
            async::continuation_target::any_thread());
}

} // namespace vek_api::impl
