// The index face and the per-sample information of a filtered column: both
// translate between this column's positions and the source's rows.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "async/when_all.hpp"
#include "heimdall/exceptions.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/row_rules.hpp"

namespace heimdall_common::impl {

using async::targets::here;
using mapping = icm::index_mapping_t<long>;

bool filtered_column::can_order_by(const query_core::top_k_request& request) const
{
    if (!request.filter.empty() || request.order.empty()) {
        return false;
    }
    const auto holder = source_->index_holder();
    return holder && holder->can_order_by(request);
}

async::promise<icm::vector<query_core::query_result>>
filtered_column::top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
                       std::shared_ptr<const icm::roaring> allowed_rows)
{
    const auto holder = source_->index_holder();
    if (!holder) {
        throw heimdall::invalid_operation("The column has no index.");
    }
    // The marker names no source row, even once the source has grown past
    // it; rows the source has lost since are not searched either.
    const auto n = static_cast<long>(std::min(marker(), source_->size()));
    auto source_rows = std::make_shared<icm::roaring>();
    const auto& selection = rows();
    const std::size_t count = selection.size();
    if (allowed_rows) {
        for (const std::uint64_t p : *allowed_rows) {
            if (p >= count) {
                break;
            }
            const long r = selection[static_cast<std::size_t>(p)];
            if (r < n) {
                source_rows->add(static_cast<std::uint64_t>(r));
            }
        }
    } else {
        for (const long r : selection) {
            if (r < n) {
                source_rows->add(static_cast<std::uint64_t>(r));
            }
        }
    }
    return holder->top_k(request, values, std::move(source_rows))
        .then(
            [rows = selection, marker = static_cast<long>(marker())](icm::vector<query_core::query_result> results) {
                // The first position showing each source row, found in one
                // pass over the selection; a position of the marker shows
                // none, so a row the source gained there is never answered.
                std::unordered_map<long, long> first_position;
                first_position.reserve(rows.size());
                long position = 0;
                for (const long r : rows) {
                    if (r != marker) {
                        first_position.try_emplace(r, position);
                    }
                    ++position;
                }
                for (auto& result : results) {
                    icm::vector<long> positions;
                    positions.reserve(result.rows.size());
                    for (const long r : result.rows) {
                        if (const auto found = first_position.find(r); found != first_position.end()) {
                            positions.push_back(found->second);
                        }
                    }
                    result.rows = positions.empty() ? mapping() : mapping::list(std::move(positions));
                }
                return results;
            },
            here());
}

async::promise<icm::const_simd_json> filtered_sample_info_holder::request_sample_info(std::int64_t position,
                                                                                      storage::fetch_options options)
{
    // The marker names no source row: it has no information, also once the
    // source has grown past it.
    const std::int64_t row = source_row(position);
    if (is_marker(row)) {
        return async::make_fulfilled_promise(icm::const_simd_json());
    }
    return source_info_->request_sample_info(row, options);
}

async::promise<std::vector<icm::const_simd_json>>
filtered_sample_info_holder::request_sample_info_range(std::int64_t start, std::int64_t end,
                                                       storage::fetch_options options)
{
    const auto interval = normalize_interval(start, end, size());
    if (interval.start >= interval.end) {
        return async::make_fulfilled_promise(std::vector<icm::const_simd_json>{});
    }
    std::vector<async::promise<icm::const_simd_json>> reads;
    reads.reserve(static_cast<std::size_t>(interval.end - interval.start));
    const auto& selection = rows();
    for (std::int64_t p = interval.start; p < interval.end; ++p) {
        const long row = selection[static_cast<std::size_t>(p)];
        reads.push_back(is_marker(row) ? async::make_fulfilled_promise(icm::const_simd_json())
                                       : source_info_->request_sample_info(row, options));
    }
    return async::when_all(std::move(reads));
}

async::promise<std::vector<icm::const_simd_json>>
filtered_sample_info_holder::request_all_sample_info(storage::fetch_options options)
{
    return request_sample_info_range(0, size(), options);
}

} // namespace heimdall_common::impl
