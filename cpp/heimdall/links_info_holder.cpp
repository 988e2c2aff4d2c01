/*
 * Checks and normalises row indices against the column's current size, then forwards the request
 * to the column. Range requests use a bound one larger than single rows do, and a request for all
 * rows is a range request from 0 to the size.
 */
#include "heimdall/links_info_holder.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "heimdall/column_view.hpp"

namespace heimdall {

namespace {

std::int64_t normalise_index(std::int64_t index, std::int64_t bound)
{
    // With bound 5, -5 becomes 0, -1 becomes 4, and 5 or -6 throws; bound 0 rejects every index.
    if (index < -bound || index >= bound) {
        throw std::out_of_range(
            fmt::format("Index {} is out of range. Allowed range is from {} to {}.", index, -bound, bound - 1));
    }
    return index < 0 ? index + bound : index;
}

// An interval may end at the size itself; a size that already is the
// largest value stays unchanged.
std::int64_t interval_bound(std::int64_t size)
{
    return size == std::numeric_limits<std::int64_t>::max() ? size : size + 1;
}

} // namespace

links_info_holder::~links_info_holder() = default;

async::promise<std::string> links_info_holder::creds_key()
{
    return column_->creds_key();
}

async::promise<nd::array> links_info_holder::links_info(std::int64_t row, storage::fetch_options options)
{
    return column_->request_links_info(normalise_index(row, column_->size()), options);
}

async::promise<nd::array> links_info_holder::links_info_range(std::int64_t start, std::int64_t end,
                                                              storage::fetch_options options)
{
    const std::int64_t bound = interval_bound(column_->size());
    const std::int64_t first = normalise_index(start, bound);
    // Negative ends count from the enlarged bound: for 5 rows the bound is 6, so -1 means 5, the
    // end of the column, and (-1, 2) is requested as 2 to 5.
    const std::int64_t second = normalise_index(end, bound);
    return column_->request_links_info_range(std::min(first, second), std::max(first, second), options);
}

async::promise<nd::array> links_info_holder::links_info_all(storage::fetch_options options)
{
    return links_info_range(0, column_->size(), options);
}

} // namespace heimdall
