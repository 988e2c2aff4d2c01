// Reads of a filtered column: single positions, ranges of values, shapes
// and bytes, with the missing-row marker read as a null row everywhere.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "heimdall/rows_read_now.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/row_rules.hpp"
#include "heimdall_common/sample_arrays.hpp"
#include "icm/vector.hpp"
#include "nd/dynamic_array.hpp"

namespace heimdall_common::impl {

using async::targets::here;
using mapping = icm::index_mapping_t<long>;

namespace {

// A scattered value read of at least this many rows may be read in runs.
constexpr std::size_t run_read_min_rows = 64;
// The most source bytes a run read passes over between two selected rows,
// by the source's estimate: about what one request for a row alone costs.
constexpr std::int64_t run_gap_bytes = 64 * 1024;

// The widest gap, in rows, between two selected rows of one run; 0 when the
// source gives no estimate of its bytes.
std::int64_t run_gap_rows(const heimdall::column_view& source)
{
    const std::int64_t rows = source.size();
    const std::int64_t bytes = source.estimated_bytes();
    if (rows <= 0 || bytes <= 0) {
        return 0;
    }
    return std::max<std::int64_t>(1, run_gap_bytes / std::max<std::int64_t>(1, bytes / rows));
}

// The selected rows as ascending runs [start, end) of the source, rows of
// one run at most `gap` rows apart; empty when no run would hold two
// distinct rows, so that runs would save no request.
std::vector<row_interval> plan_runs(const icm::vector<long>& picked, std::int64_t gap)
{
    icm::vector<long> sorted(picked.begin(), picked.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<row_interval> runs;
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const long r = sorted[i];
        if (i > 0 && r == sorted[i - 1]) {
            continue;
        }
        ++distinct;
        if (!runs.empty() && r - (runs.back().end - 1) <= gap) {
            runs.back().end = r + 1;
        } else {
            runs.push_back({r, r + 1});
        }
    }
    if (runs.size() == distinct) {
        runs.clear();
    }
    return runs;
}

// The selected rows read one block per run; position i shows source row
// picked[i]. One run is a view over its block, as a dense read gives it;
// several give the rows of their blocks, joined in selection order.
async::promise<nd::array> read_runs(heimdall::column_view& source, icm::vector<long> picked,
                                    std::vector<row_interval> runs, storage::fetch_options options)
{
    if (runs.size() == 1) {
        const std::int64_t base = runs.front().start;
        return range_of(source, base, runs.front().end, options)
            .then(
                [selection = mapping::list(std::move(picked)), base](nd::array block) {
                    return make_filtered_sample_array(std::move(block), selection, base);
                },
                here());
    }
    std::vector<async::promise<nd::array>> blocks;
    blocks.reserve(runs.size());
    for (const auto& r : runs) {
        blocks.push_back(range_of(source, r.start, r.end, options));
    }
    return async::when_all(std::move(blocks))
        .then(
            [picked = std::move(picked), runs = std::move(runs)](std::vector<nd::array> values) {
                icm::vector<nd::array> rows;
                rows.reserve(picked.size());
                for (const long r : picked) {
                    const auto after = std::upper_bound(runs.begin(), runs.end(), r,
                                                        [](long row, const row_interval& run) { return row < run.start; });
                    const auto k = static_cast<std::size_t>(after - runs.begin()) - 1;
                    rows.push_back(values[k][static_cast<std::uint64_t>(r - runs[k].start)]);
                }
                return nd::impl::make_dynamic_array(std::move(rows));
            },
            here());
}

} // namespace

async::promise<nd::array> filtered_column::request_sample(std::int64_t position, storage::fetch_options options)
{
    const std::int64_t r = source_row(position);
    if (is_marker(r)) {
        return fulfilled(null_value());
    }
    return sample_of(*source_, r, options);
}

async::promise<nd::array> filtered_column::request_sample(std::int64_t position, std::span<const std::int64_t> indices,
                                                          storage::fetch_options options)
{
    const std::int64_t r = source_row(position);
    if (is_marker(r)) {
        return fulfilled(null_value());
    }
    return source_->request_sample(normalize_row(r, source_->size()), indices, options);
}

async::promise<nd::array> filtered_column::request_sample_variant_a(std::int64_t position, bool decode_stored_bytes,
                                                                    storage::fetch_options options)
{
    const std::int64_t r = source_row(position);
    if (is_marker(r)) {
        return fulfilled(null_value());
    }
    return source_->request_sample_variant_a(normalize_row(r, source_->size()), decode_stored_bytes, options);
}

async::promise<nd::array> filtered_column::request_sample_variant_b(std::int64_t position, std::int64_t first,
                                                                    std::int64_t second,
                                                                    storage::fetch_options options)
{
    const std::int64_t r = source_row(position);
    if (is_marker(r)) {
        return fulfilled(null_value());
    }
    return source_->request_sample_variant_b(normalize_row(r, source_->size()), first, second, options);
}

async::promise<nd::array> filtered_column::request_sample_shape(std::int64_t position, storage::fetch_options options)
{
    return read_one(source_row(position), read_kind::shape, options);
}

async::promise<nd::array> filtered_column::request_bytes(std::int64_t position, storage::fetch_options options)
{
    return read_one(source_row(position), read_kind::bytes, options);
}

async::promise<nd::array> filtered_column::request_range(std::int64_t start, std::int64_t end,
                                                         storage::fetch_options options,
                                                         std::shared_ptr<nd::array_allocator>)
{
    return read_span(start, end, read_kind::value, options);
}

async::promise<nd::array> filtered_column::request_range_shape(std::int64_t start, std::int64_t end,
                                                               storage::fetch_options options)
{
    return read_span(start, end, read_kind::shape, options);
}

async::promise<nd::array> filtered_column::request_range_bytes(std::int64_t start, std::int64_t end,
                                                               storage::fetch_options options)
{
    return read_span(start, end, read_kind::bytes, options);
}

async::promise<nd::array> filtered_column::read_one(std::int64_t row, read_kind kind, storage::fetch_options options)
{
    if (is_marker(row)) {
        return fulfilled(null_value());
    }
    switch (kind) {
    case read_kind::value:
        return sample_of(*source_, row, options);
    case read_kind::shape:
        return shape_of(*source_, row, options);
    case read_kind::bytes:
        break;
    }
    return bytes_of(*source_, row, options);
}

async::promise<nd::array> filtered_column::read_span(std::int64_t start, std::int64_t end, read_kind kind,
                                                     storage::fetch_options options)
{
    const auto interval = normalize_interval(start, end, size());
    if (interval.start == interval.end) {
        return fulfilled(nd::array());
    }
    const std::int64_t n = source_->size();
    // A unit-step window over the source is read as it is: its rows are one
    // contiguous block, so no view is needed.
    if (rows_.kind() == mapping::trivial_kind ||
        (rows_.kind() == mapping::slice_kind && rows_.slice_step() == 1)) {
        const std::int64_t first = rows_[static_cast<std::size_t>(interval.start)];
        const std::int64_t last = rows_[static_cast<std::size_t>(interval.end - 1)];
        if (last < n) {
            switch (kind) {
            case read_kind::value:
                return range_of(*source_, first, last + 1, options);
            case read_kind::shape:
                return shapes_of(*source_, first, last + 1, options);
            case read_kind::bytes:
                return bytes_range_of(*source_, first, last + 1, options);
            }
        }
    }

    const auto k = static_cast<std::size_t>(interval.end - interval.start);
    // A list is read straight from its storage, not through the per-index
    // dispatch over the mapping's kinds.
    const long* list = rows_.kind() == mapping::list_kind ? rows_.list_values().data() : nullptr;
    const auto row_at = [&](std::int64_t p) { return list != nullptr ? list[p] : rows_[static_cast<std::size_t>(p)]; };
    long lo = std::numeric_limits<long>::max();
    long hi = std::numeric_limits<long>::min();
    for (std::int64_t p = interval.start; p < interval.end; ++p) {
        const long r = row_at(p);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    const auto picked_rows = [&] {
        icm::vector<long> picked;
        picked.reserve(k);
        for (std::int64_t p = interval.start; p < interval.end; ++p) {
            picked.push_back(row_at(p));
        }
        return picked;
    };

    // Values of stored rows the source serves at once are copied out of its
    // datafiles in one pass, in selection order.
    if (kind == read_kind::value && lo >= 0 && hi < n) {
        if (auto* direct = dynamic_cast<heimdall::rows_read_now*>(source_.get())) {
            std::vector<std::uint64_t> positions;
            positions.reserve(k);
            for (std::int64_t p = interval.start; p < interval.end; ++p) {
                positions.push_back(static_cast<std::uint64_t>(row_at(p)));
            }
            try {
                if (auto now = direct->read_rows_now(positions, false)) {
                    return fulfilled(std::move(*now));
                }
            } catch (...) {
                return async::make_error_promise<nd::array>(std::current_exception());
            }
        }
    }

    // Many scattered rows of a value read go one block per run of rows that
    // lie close together, so that the rows between two selected ones cost
    // less than a request per row; a few far-apart rows are never joined.
    if (kind == read_kind::value && 2 * static_cast<std::int64_t>(k) < hi - lo && k >= run_read_min_rows &&
        hi < n) {
        const std::int64_t gap = run_gap_rows(*source_);
        if (gap > 0) {
            auto picked = picked_rows();
            auto runs = plan_runs(picked, gap);
            if (!runs.empty()) {
                return read_runs(*source_, std::move(picked), std::move(runs), options);
            }
        }
    }

    // Scattered rows, and every byte read of a general selection, go row by
    // row so that a few far-apart rows never pull in the span between them.
    if (kind == read_kind::bytes || 2 * static_cast<std::int64_t>(k) < hi - lo) {
        std::vector<async::promise<nd::array>> reads;
        reads.reserve(k);
        for (std::int64_t p = interval.start; p < interval.end; ++p) {
            reads.push_back(read_one(row_at(p), kind, options));
        }
        return join_rows(std::move(reads));
    }

    const bool with_marker = hi == n;
    // A read of every position of a list selects with the list itself,
    // which the copy of the mapping shares.
    mapping selection = list != nullptr && k == rows_.size() ? rows_ : mapping::list(picked_rows());
    const nd::dtype null_dtype = dtype_of(type());
    auto view = [selection, lo, with_marker, null_dtype](nd::array block) {
        if (with_marker) {
            block = append_null_row(block, null_dtype);
        }
        return make_filtered_sample_array(std::move(block), selection, lo);
    };
    if (lo == n) {
        // Every selected position is the marker: nothing to read.
        return fulfilled(make_filtered_sample_array(
            nd::impl::make_dynamic_array(icm::vector<nd::array>{null_row(null_dtype)}), std::move(selection), lo));
    }
    const std::int64_t block_end = with_marker ? hi : hi + 1;
    auto block = kind == read_kind::value ? range_of(*source_, lo, block_end, options)
                                          : shapes_of(*source_, lo, block_end, options);
    return std::move(block).then(std::move(view), here());
}

} // namespace heimdall_common::impl
