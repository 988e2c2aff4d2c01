// Reads of a filtered column: single positions, ranges of values, shapes
// and bytes, with the missing-row marker read as a null row everywhere.
#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "heimdall/rows_read_now.hpp"
#include "heimdall_common/chunk_reads.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/row_rules.hpp"
#include "heimdall_common/sample_arrays.hpp"
#include "icm/index_mapping_entries.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/row_gather.hpp"
#include "nd/values/dtype.hpp"

namespace heimdall_common::impl {

using async::targets::here;
using mapping = icm::index_mapping_t<long>;

namespace {

// A scattered value read of at least this many rows may be read in runs.
constexpr std::size_t run_read_min_rows = 64;
// Ascending rows at most this many source rows apart on average are read
// by whole chunks: a row of one number costs no more than a cache line then.
constexpr std::int64_t dense_ascending_step = 8;
// The most source bytes a run read passes over between two selected rows,
// by the source's estimate: about what one request for a row alone costs.
constexpr std::int64_t run_gap_bytes = 64 * 1024;

// The bytes of one row when the column's type fixes a numeric dtype and a
// row shape; 0 otherwise.
std::int64_t fixed_row_bytes(const morvenic_core::type& t)
{
    if (!t.has_kind() || t.is_link() || t.is_sequence() || t.is_video()) {
        return 0;
    }
    const auto element = t.element_type();
    if (element.is_struct() || !nd::is_numeric(element.dtype())) {
        return 0;
    }
    auto bytes = static_cast<std::int64_t>(nd::dtype_size(element.dtype()));
    for (const auto extent : element.shape()) {
        if (extent < 0) {
            return 0;
        }
        bytes *= extent;
    }
    return bytes;
}

// Entries [start, start + k) of a selection that are consecutive entries of
// one list, and that list: a list itself, a unit-step window of a list (a
// result sliced again), or a list taken through all rows.
struct list_entries {
    const mapping* list;
    std::span<const long> entries;
};

std::optional<list_entries> list_window(const mapping& rows, std::size_t start, std::size_t k)
{
    const auto of_list = [&](const mapping& list, std::size_t offset) -> std::optional<list_entries> {
        if (offset + start + k > list.list_values().size()) {
            return std::nullopt;
        }
        return list_entries{&list, std::span<const long>(list.list_values().data() + offset + start, k)};
    };
    switch (rows.kind()) {
    case mapping::list_kind: return of_list(rows, 0);
    case mapping::chain_kind: {
        const auto& [first, second] = rows.chain_parts();
        if (first.kind() == mapping::list_kind && second.kind() == mapping::trivial_kind) {
            return of_list(first, 0);
        }
        if (first.kind() == mapping::list_kind && second.kind() == mapping::slice_kind && second.slice_step() == 1 &&
            second.slice_start() >= 0) {
            return of_list(first, static_cast<std::size_t>(second.slice_start()));
        }
        // Every list entry lies below the trivial mapping's size, which it
        // maps to itself; an entry at that size is the marker either way.
        if (first.kind() == mapping::trivial_kind && second.kind() == mapping::list_kind) {
            return of_list(second, 0);
        }
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

// Whether the column's type holds one number per row.
bool holds_one_number_per_row(const morvenic_core::type& t)
{
    return fixed_row_bytes(t) > 0 && t.element_type().shape().empty();
}

// Entries [start, start + k) of a merged selection whose parts are lists
// (or windows of lists), one span per part they reach, empty parts left
// out; nothing when a part they reach is of another kind.
std::optional<std::vector<std::span<const long>>> merged_list_pieces(const mapping& rows, std::size_t start,
                                                                     std::size_t k)
{
    if (rows.kind() != mapping::merged_kind) {
        return std::nullopt;
    }
    const auto& record = rows.merged_parts();
    if (record.parts.empty() || record.offsets.size() != record.parts.size()) {
        return std::nullopt;
    }
    std::vector<std::span<const long>> pieces;
    auto part = static_cast<std::size_t>(std::upper_bound(record.offsets.begin(), record.offsets.end(), start) -
                                         record.offsets.begin()) -
                1;
    const std::size_t end = start + k;
    for (std::size_t at = start; at < end; ++part) {
        if (part >= record.parts.size()) {
            return std::nullopt;
        }
        const std::size_t base = record.offsets[part];
        const std::size_t part_end = std::min(end, base + record.parts[part].size());
        if (part_end > at) {
            const auto window = list_window(record.parts[part], at - base, part_end - at);
            if (!window) {
                return std::nullopt;
            }
            pieces.push_back(window->entries);
        }
        at = std::max(at, part_end);
    }
    return pieces;
}

// Whether the rows of the (non-empty) pieces ascend through all of them.
bool ascend(std::span<const std::span<const long>> pieces)
{
    const long* previous = nullptr;
    for (const auto& piece : pieces) {
        if ((previous != nullptr && piece.front() < *previous) || !std::is_sorted(piece.begin(), piece.end())) {
            return false;
        }
        previous = &piece.back();
    }
    return true;
}

// The chunks of [lo, hi] that hold selected rows, each cut to its first and
// last selected row, for rows within [lo, hi] that ascend through the
// non-empty pieces.
std::vector<row_interval> chunk_runs(const heimdall::column_view& source, std::span<const std::span<const long>> pieces,
                                     long lo, long hi)
{
    std::vector<row_interval> runs;
    // The first row not yet in a run: pieces[p][i].
    std::size_t p = 0;
    std::size_t i = 0;
    for (const auto& chunk : chunk_intervals(source, lo, hi + 1)) {
        if (p == pieces.size()) {
            break;
        }
        const long first = pieces[p][i];
        if (first >= chunk.end) {
            continue;
        }
        long last = first;
        while (p < pieces.size()) {
            const auto& piece = pieces[p];
            if (piece.back() < chunk.end) {
                last = piece.back();
                ++p;
                i = 0;
                continue;
            }
            const auto to = static_cast<std::size_t>(
                std::lower_bound(piece.begin() + static_cast<std::ptrdiff_t>(i), piece.end(), chunk.end) -
                piece.begin());
            if (to > i) {
                last = piece[to - 1];
            }
            i = to;
            break;
        }
        runs.push_back({first, last + 1});
    }
    return runs;
}

std::vector<row_interval> chunk_runs(const heimdall::column_view& source, std::span<const long> picked, long lo,
                                     long hi)
{
    return chunk_runs(source, std::span<const std::span<const long>>(&picked, 1), lo, hi);
}

// The widest gap, in rows, between two selected rows of one run; 0 when the
// source gives no estimate of its bytes. Rows of a fixed width are measured
// by it: the stored estimate of such a column may be far above what one row
// holds, and runs of a few rows each would then cost a request apiece.
std::int64_t run_gap_rows(const heimdall::column_view& source)
{
    const std::int64_t rows = source.size();
    if (rows <= 0) {
        return 0;
    }
    if (const auto width = fixed_row_bytes(source.type()); width > 0) {
        return std::max<std::int64_t>(1, run_gap_bytes / width);
    }
    const std::int64_t bytes = source.estimated_bytes();
    if (bytes <= 0) {
        return 0;
    }
    return std::max<std::int64_t>(1, run_gap_bytes / std::max<std::int64_t>(1, bytes / rows));
}

// The selected rows as ascending runs [start, end) of the source, rows of
// one run at most `gap` rows apart; empty when no run would hold two
// distinct rows, so that runs would save no request.
std::vector<row_interval> plan_runs(std::span<const long> picked, std::int64_t gap)
{
    // A selection in ascending order (a filter's rows) is walked as it is.
    icm::vector<long> copy;
    std::span<const long> sorted = picked;
    if (!std::is_sorted(picked.begin(), picked.end())) {
        copy.assign(picked.begin(), picked.end());
        std::sort(copy.begin(), copy.end());
        sorted = std::span<const long>(copy.data(), copy.size());
    }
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

// The selected rows out of the blocks of the runs: position i shows source
// row selection[i] (a list). One run is a view over its block, as a dense
// read gives it; several give the rows of their blocks in selection order:
// copied out at once when the blocks hold one number per row, else joined
// row by row.
nd::array rows_of_runs(std::vector<nd::array> values, const std::vector<row_interval>& runs, const mapping& selection,
                       const std::shared_ptr<nd::array_allocator>& allocator)
{
    if (runs.size() == 1) {
        return make_filtered_sample_array(std::move(values.front()), selection, runs.front().start, allocator);
    }
    const std::span<const long> picked(selection.list_values().data(), selection.size());
    std::vector<std::int64_t> starts;
    starts.reserve(runs.size());
    for (const auto& r : runs) {
        starts.push_back(r.start);
    }
    if (auto gathered = gather_scalar_rows(values, starts, picked, allocator)) {
        return std::move(*gathered);
    }
    icm::vector<nd::array> rows;
    rows.reserve(picked.size());
    for (const long r : picked) {
        const auto after = std::upper_bound(runs.begin(), runs.end(), r,
                                            [](long row, const row_interval& run) { return row < run.start; });
        const auto k = static_cast<std::size_t>(after - runs.begin()) - 1;
        rows.push_back(values[k][static_cast<std::uint64_t>(r - runs[k].start)]);
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

// Where the rows of a read are gathered once its blocks are in: a gather of
// many rows leaves the thread the blocks settle on (the main queue's, where
// the datafile cache completes its reads) for the pool, so that the reads of
// several results gather side by side; a few rows are gathered at once.
constexpr std::size_t pooled_gather_rows = std::size_t{1} << 16;

async::continuation_target gather_target(std::size_t rows)
{
    return rows >= pooled_gather_rows ? async::targets::on_queue_or_here(async::general_bg_queue()) : here();
}

// The selected rows read one block per run; position i shows source row
// selection[i] (a list).
async::promise<nd::array> read_runs(heimdall::column_view& source, mapping selection, std::vector<row_interval> runs,
                                    storage::fetch_options options, std::shared_ptr<nd::array_allocator> allocator)
{
    if (runs.size() == 1) {
        const std::int64_t base = runs.front().start;
        return range_of(source, base, runs.front().end, options)
            .then(
                [selection = std::move(selection), base, allocator = std::move(allocator)](nd::array block) {
                    return make_filtered_sample_array(std::move(block), selection, base, allocator);
                },
                here());
    }
    std::vector<async::promise<nd::array>> blocks;
    blocks.reserve(runs.size());
    for (const auto& r : runs) {
        blocks.push_back(range_of(source, r.start, r.end, options));
    }
    const auto target = gather_target(selection.size());
    return async::when_all(std::move(blocks), here())
        .then(
            [selection = std::move(selection), runs = std::move(runs), allocator = std::move(allocator)](
                std::vector<nd::array> values) { return rows_of_runs(std::move(values), runs, selection, allocator); },
            target);
}

// As `read_runs`, for selected rows given as ascending pieces of the
// selection `rows` (which keeps them alive): gathered piece by piece where
// they lie, without a copy of the selection; blocks of anything but plain
// numbers take the rows as one list, as `read_runs` does.
async::promise<nd::array> read_piece_runs(heimdall::column_view& source, mapping rows,
                                          std::vector<std::span<const long>> pieces, std::vector<row_interval> runs,
                                          storage::fetch_options options,
                                          std::shared_ptr<nd::array_allocator> allocator)
{
    std::vector<async::promise<nd::array>> blocks;
    blocks.reserve(runs.size());
    for (const auto& r : runs) {
        blocks.push_back(range_of(source, r.start, r.end, options));
    }
    const auto target = gather_target(rows.size());
    return async::when_all(std::move(blocks), here())
        .then(
            [rows = std::move(rows), pieces = std::move(pieces), runs = std::move(runs),
             allocator = std::move(allocator)](std::vector<nd::array> values) {
                std::vector<std::int64_t> starts;
                starts.reserve(runs.size());
                for (const auto& r : runs) {
                    starts.push_back(r.start);
                }
                if (auto gathered = gather_ascending_scalar_rows(values, starts, pieces, allocator)) {
                    return std::move(*gathered);
                }
                icm::vector<long> listed;
                for (const auto& piece : pieces) {
                    listed.insert(listed.end(), piece.begin(), piece.end());
                }
                return rows_of_runs(std::move(values), runs, mapping::list(std::move(listed)), allocator);
            },
            target);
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
                                                                    std::int64_t second, storage::fetch_options options)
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
                                                         std::shared_ptr<nd::array_allocator> allocator)
{
    return read_span(start, end, read_kind::value, options, std::move(allocator));
}

async::promise<nd::array> filtered_column::request_range_shape(std::int64_t start, std::int64_t end,
                                                               storage::fetch_options options)
{
    return read_span(start, end, read_kind::shape, options, nullptr);
}

async::promise<nd::array> filtered_column::request_range_bytes(std::int64_t start, std::int64_t end,
                                                               storage::fetch_options options)
{
    return read_span(start, end, read_kind::bytes, options, nullptr);
}

async::promise<nd::array> filtered_column::read_one(std::int64_t row, read_kind kind, storage::fetch_options options)
{
    if (is_marker(row)) {
        return fulfilled(null_value());
    }
    switch (kind) {
    case read_kind::value: return sample_of(*source_, row, options);
    case read_kind::shape: return shape_of(*source_, row, options);
    case read_kind::bytes: break;
    }
    return bytes_of(*source_, row, options);
}

// One range read of a filtered column, step by step: each `try_` step
// serves the read when its kind of selection is the one at hand, and gives
// nothing otherwise, for the next step to try.
struct filtered_column::span_read {
    filtered_column& column;
    heimdall::column_view& source;
    const mapping& chosen;
    row_interval interval;
    read_kind kind;
    storage::fetch_options options;
    std::shared_ptr<nd::array_allocator> allocator;
    // Every entry is a source row below the marker or the marker itself,
    // whatever the source has gained since.
    std::int64_t n;
    std::size_t k = static_cast<std::size_t>(interval.end - interval.start);
    // The selected rows (`pick`): a list's own entries, else read out of
    // the selection at once into `copied`.
    icm::vector<long> copied{};
    std::span<const long> picked{};
    // The list whose entries `picked` are, or null.
    const mapping* list = nullptr;
    bool ascending = false;
    long lo = 0;
    long hi = 0;

    async::promise<nd::array> run()
    {
        if (auto read = try_unit_window()) {
            return std::move(*read);
        }
        if (auto read = try_merged_pieces()) {
            return std::move(*read);
        }
        pick();
        if (auto read = try_dense_chunks()) {
            return std::move(*read);
        }
        if (auto read = try_rows_read_now()) {
            return std::move(*read);
        }
        if (auto read = try_close_runs()) {
            return std::move(*read);
        }
        // Scattered rows, and every byte read of a general selection, go
        // row by row so that a few far-apart rows never pull in the span
        // between them.
        if (kind == read_kind::bytes || scattered()) {
            return read_row_by_row();
        }
        return read_block();
    }

    // A unit-step window over the source is read as it is: its rows are one
    // contiguous block, so no view is needed.
    std::optional<async::promise<nd::array>> try_unit_window()
    {
        if (chosen.kind() != mapping::trivial_kind &&
            (chosen.kind() != mapping::slice_kind || chosen.slice_step() != 1)) {
            return std::nullopt;
        }
        const std::int64_t first = chosen[static_cast<std::size_t>(interval.start)];
        const std::int64_t last = chosen[static_cast<std::size_t>(interval.end - 1)];
        if (last >= n) {
            return std::nullopt;
        }
        switch (kind) {
        case read_kind::value: return range_of(source, first, last + 1, options);
        case read_kind::shape: return shapes_of(source, first, last + 1, options);
        case read_kind::bytes: break;
        }
        return bytes_range_of(source, first, last + 1, options);
    }

    // Ascending rows of the parts of a merged selection (a query's rows,
    // found block by block), dense enough to read by whole chunks, are
    // gathered part by part where they lie: copying them into one list
    // first would cost as much as the gather itself.
    std::optional<async::promise<nd::array>> try_merged_pieces()
    {
        if (kind != read_kind::value || chosen.kind() != mapping::merged_kind ||
            !holds_one_number_per_row(source.type())) {
            return std::nullopt;
        }
        auto pieces = merged_list_pieces(chosen, static_cast<std::size_t>(interval.start), k);
        // A maker that knows its rows ascend (a filter's) recorded it.
        if (!pieces || pieces->empty() || !(chosen.merged_parts().ascending || ascend(*pieces))) {
            return std::nullopt;
        }
        const long first = pieces->front().front();
        const long last = pieces->back().back();
        if (first < 0 || last >= n || (last - first) >= dense_ascending_step * static_cast<std::int64_t>(k)) {
            return std::nullopt;
        }
        auto runs = chunk_runs(source, *pieces, first, last);
        return read_piece_runs(source, chosen, std::move(*pieces), std::move(runs), options, std::move(allocator));
    }

    // Takes the selected rows, and their bounds.
    void pick()
    {
        if (const auto window = list_window(chosen, static_cast<std::size_t>(interval.start), k)) {
            list = window->list;
            picked = window->entries;
        } else {
            copied.resize(k, boost::container::default_init);
            icm::copy_entries(chosen, static_cast<std::size_t>(interval.start), static_cast<std::size_t>(interval.end),
                              copied.data());
            picked = std::span<const long>(copied.data(), k);
        }
        // A filter's rows ascend: their bounds are their ends.
        ascending = std::is_sorted(picked.begin(), picked.end());
        std::tie(lo, hi) = ascending ? std::pair<long, long>{picked.front(), picked.back()} : nd::row_bounds(picked);
    }

    // Whether the rows lie so far apart that a block read would read more
    // than twice as many rows as they are.
    [[nodiscard]] bool scattered() const noexcept { return 2 * static_cast<std::int64_t>(k) < hi - lo; }

    // The rows a list owns, for the reads that keep them past this call.
    icm::vector<long> owned()
    {
        return copied.empty() ? icm::vector<long>(picked.begin(), picked.end()) : std::move(copied);
    }

    // The selection of the positions read, a list: the list itself for all
    // of its positions, which the copy of the mapping shares.
    mapping selection_of_picked() { return list != nullptr && k == list->size() ? *list : mapping::list(owned()); }

    // Rows of a column of one number per row that are not far apart on
    // average (at least one in `dense_ascending_step` rows) are gathered
    // straight out of one read per stored chunk that holds any of them.
    // Ascending ones read only the chunks that hold them: no joined block, no
    // per-row lookup. Rows as close together in any order (a grouped or
    // ordered result's rows: every group ascends, the groups interleave)
    // read every stored chunk of [lo, hi], then one typed gather in
    // selection order, instead of a copy per row out of the datafiles.
    std::optional<async::promise<nd::array>> try_dense_chunks()
    {
        if (kind != read_kind::value || lo < 0 || hi >= n ||
            (hi - lo) >= dense_ascending_step * static_cast<std::int64_t>(k) ||
            !holds_one_number_per_row(source.type())) {
            return std::nullopt;
        }
        auto runs = ascending ? chunk_runs(source, picked, lo, hi) : chunk_intervals(source, lo, hi + 1);
        return read_runs(source, selection_of_picked(), std::move(runs), options, std::move(allocator));
    }

    // Values of stored rows the source serves at once are copied out of its
    // datafiles in one pass, in selection order. The first row alone asks
    // first: a source whose datafiles are read through their readers would
    // otherwise look up every row before it declines.
    std::optional<async::promise<nd::array>> try_rows_read_now()
    {
        if (kind != read_kind::value || lo < 0 || hi >= n) {
            return std::nullopt;
        }
        auto* direct = dynamic_cast<heimdall::rows_read_now*>(&source);
        if (direct == nullptr) {
            return std::nullopt;
        }
        static_assert(sizeof(long) == sizeof(std::uint64_t));
        // Every entry is in [0, n): the same values as unsigned positions.
        const std::span<const std::uint64_t> positions(reinterpret_cast<const std::uint64_t*>(picked.data()), k);
        try {
            if (k == 1 || direct->read_rows_now(positions.first(1), false)) {
                if (auto now = direct->read_rows_now(positions, false)) {
                    return fulfilled(std::move(*now));
                }
            }
        } catch (...) {
            return async::make_error_promise<nd::array>(std::current_exception());
        }
        return std::nullopt;
    }

    // Many scattered rows of a value read go one block per run of rows that
    // lie close together, so that the rows between two selected ones cost
    // less than a request per row; a few far-apart rows are never joined.
    std::optional<async::promise<nd::array>> try_close_runs()
    {
        if (kind != read_kind::value || !scattered() || k < run_read_min_rows || hi >= n) {
            return std::nullopt;
        }
        const std::int64_t gap = run_gap_rows(source);
        if (gap <= 0) {
            return std::nullopt;
        }
        auto runs = plan_runs(picked, gap);
        if (runs.empty()) {
            return std::nullopt;
        }
        return read_runs(source, mapping::list(owned()), std::move(runs), options, std::move(allocator));
    }

    async::promise<nd::array> read_row_by_row()
    {
        std::vector<async::promise<nd::array>> reads;
        reads.reserve(k);
        for (const long r : picked) {
            reads.push_back(column.read_one(r, kind, options));
        }
        return join_rows(std::move(reads));
    }

    // One block read of [lo, hi] of the source (the marker read as a null
    // row after it), viewed through the selection.
    async::promise<nd::array> read_block()
    {
        const bool with_marker = hi == n;
        mapping selection = selection_of_picked();
        const nd::dtype null_dtype = dtype_of(column.type());
        if (lo == n) {
            // Every selected position is the marker: nothing to read.
            return fulfilled(make_filtered_sample_array(
                nd::impl::make_dynamic_array(icm::vector<nd::array>{null_row(null_dtype)}), std::move(selection), lo));
        }
        auto view = [selection, lo = lo, with_marker, null_dtype, allocator = std::move(allocator)](nd::array block) {
            if (with_marker) {
                block = append_null_row(block, null_dtype);
            }
            return make_filtered_sample_array(std::move(block), selection, lo, allocator);
        };
        const std::int64_t block_end = with_marker ? hi : hi + 1;
        auto block = kind == read_kind::value ? range_of(source, lo, block_end, options)
                                              : shapes_of(source, lo, block_end, options);
        return std::move(block).then(std::move(view), here());
    }
};

async::promise<nd::array> filtered_column::read_span(std::int64_t start, std::int64_t end, read_kind kind,
                                                     storage::fetch_options options,
                                                     std::shared_ptr<nd::array_allocator> allocator)
{
    const auto interval = normalize_interval(start, end, size());
    if (interval.start == interval.end) {
        return fulfilled(nd::array());
    }
    span_read read{*this, *source_, rows(), interval, kind, options, std::move(allocator), marker_};
    return read.run();
}

} // namespace heimdall_common::impl
