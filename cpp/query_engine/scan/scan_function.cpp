// Row production of morvenic_scan: each call fills the output chunk with the
// next block of up to 2048 rows that the residual filter keeps. The values
// behind the blocks are read as "query_engine/scan_block_reads.hpp" says.

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/selection_vector.hpp"
#include "duckdb/common/vector_operations/vector_operations.hpp"
#include "query_engine/scan/scan_block_reads.hpp"
#include "query_engine/scan/scan_convert.hpp"
#include "query_engine/scan/scan_records.hpp"
#include "query_engine/scan/scan_references.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/messages.hpp"

namespace {

using duckdb::idx_t;

constexpr std::int64_t block_rows = query_engine::scan_block_rows;
constexpr duckdb::column_t first_virtual_column = duckdb::column_t(1) << 31;
// The most blocks a scan keeps without holding its columns' readers open.
constexpr std::int64_t few_blocks_unheld = 4;

struct scan_call {
    const morvenic_scan_bind_data& bind;
    morvenic_scan_global_state& state;
    duckdb::DataChunk& output;

    const query_engine::scan_source& source() const { return *bind.source; }

    bool is_virtual(idx_t position) const { return state.column_ids[position] >= first_virtual_column; }

    // Whether the values of the column at `position` are read from its view
    // (and not written here: NULL for a virtual or lost column, references
    // for a link or video column).
    bool is_read(idx_t position) const
    {
        const auto id = state.column_ids[position];
        if (is_virtual(position) || !source().has_column(static_cast<int>(id))) {
            return false;
        }
        const int c = static_cast<int>(id);
        // A sequence of links is a list of values, not one reference.
        const bool single_cell = output.data[position].GetType().InternalType() == duckdb::PhysicalType::VARCHAR;
        return !(single_cell && (source().column_is_video(c) || source().column_is_link(c)));
    }

    query_engine::scan_read_column read_column(idx_t position, bool hold_readers) const
    {
        query_engine::scan_read_column column;
        column.engine_type = output.data[position].GetType();
        const int c = static_cast<int>(state.column_ids[position]);
        try {
            column.view = state.row_selection ? state.row_selection->get_column_view(c) : source().column(c);
        } catch (...) {
            column.failure = std::current_exception();
        }
        query_engine::prepare_read_column(column, hold_readers);
        return column;
    }

    // Fills the vector of a column that is not read; prepares the vector of
    // one that is.
    void fill_unread(morvenic_scan_local_state& local, idx_t position, std::int64_t start) const
    {
        auto& vector = output.data[position];
        const auto id = state.column_ids[position];
        // Virtual columns and columns the dataset has lost are NULL.
        if (id >= first_virtual_column || !source().has_column(static_cast<int>(id))) {
            vector.Reference(null_vector(local, position));
            return;
        }
        vector.SetVectorType(duckdb::VectorType::FLAT_VECTOR);
        const int c = static_cast<int>(id);
        const bool single_cell = vector.GetType().InternalType() == duckdb::PhysicalType::VARCHAR;
        if (single_cell && source().column_is_video(c)) {
            morvenic_scan_write_video_references(bind, state, position, start, vector, output.size());
            return;
        }
        if (single_cell && source().column_is_link(c)) {
            morvenic_scan_write_link_references(bind, state, position, start, vector, output.size());
        }
    }

    // The constant NULL vector of the type at `position`, made once per
    // scan thread: a vector that sets its own NULL allocates a validity mask
    // for every block, and a count(*) fills such a vector for each of them.
    // Made again should anything have changed it since.
    const duckdb::Vector& null_vector(morvenic_scan_local_state& local, idx_t position) const
    {
        const auto& type = output.data[position].GetType();
        if (local.null_vectors.size() <= position) {
            local.null_vectors.resize(position + 1);
        }
        auto& null = local.null_vectors[position];
        if (!null || null->GetType() != type || null->GetVectorType() != duckdb::VectorType::CONSTANT_VECTOR ||
            !duckdb::ConstantVector::IsNull(*null)) {
            null = std::make_unique<duckdb::Vector>(duckdb::Value(type));
        }
        return *null;
    }

    // Waits for every read of the block together, then converts each column
    // on this thread: the chunk is this worker's alone. `needed`, when
    // given, holds the only rows anyone reads (see
    // morvenic_scan_convert_samples).
    void convert(const std::vector<idx_t>& positions, query_engine::scan_block_read reads, std::int64_t start,
                 const duckdb::SelectionVector* needed = nullptr, idx_t needed_count = 0) const
    {
        if (positions.empty()) {
            return;
        }
        auto samples = reads.wait();
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const auto position = positions[k];
            output.data[position].SetVectorType(duckdb::VectorType::FLAT_VECTOR);
            const auto column = state.column_ids[position];
            morvenic_scan_convert_samples(source(), static_cast<int>(column), start, samples[k], output.data[position],
                                          output.size(), needed, needed_count);
            check_bounds(column, output.data[position]);
        }
    }

    // The engine planned with the bounds the statistics gave: a block outside
    // them (the dataset changed since) fails the query.
    void check_bounds(duckdb::column_t column, duckdb::Vector& vector) const
    {
        check_bounds_of(column, vector, output.size());
    }

    void check_bounds_of(duckdb::column_t column, duckdb::Vector& vector, idx_t rows) const
    {
        if (column >= bind.reported_bounds.size() || !bind.reported_bounds[column]) {
            return;
        }
        if (!query_engine::within_bounds(*bind.reported_bounds[column], vector, rows)) {
            throw std::runtime_error(query_engine::bounds_changed_message(
                source().table_name(), source().column_name(static_cast<int>(column))));
        }
    }

    // Copies the rows of the pass's direct columns into their vectors; a
    // column whose stored rows no longer serve that is read the usual way
    // for this block (and every later one). The column's view, held since
    // the pass was planned, reads its rows also when the source has lost the
    // column since: so the source is not asked again per block.
    void read_direct(query_engine::scan_fill_pass& pass, std::int64_t start) const
    {
        const auto rows = static_cast<std::int64_t>(output.size());
        for (auto& [position, column] : pass.direct) {
            auto& vector = output.data[position];
            vector.SetVectorType(duckdb::VectorType::FLAT_VECTOR);
            if (query_engine::read_column_into(column, start, rows, vector)) {
                check_bounds(state.column_ids[position], vector);
                continue;
            }
            std::vector<query_engine::scan_read_column> one{column};
            std::vector<query_engine::scan_block_read> block(1);
            block.front().start = start;
            block.front().rows = rows;
            query_engine::request_block_reads(one, block);
            convert({position}, std::move(block.front()), start);
        }
    }

    // As `read_direct`, then asks the processor for the stored bytes of the
    // block the scan produces next (`scan_rows` rows in all), so that the
    // engine's work on this block hides their reads from memory. The copy
    // itself stays on this thread, into the engine's own vectors: copied
    // ahead on other threads, the rows land in those cores' caches and the
    // engine's first read of them here costs what the copy saved, and more;
    // viewed in memory of our own kept across queries, without a copy, they
    // were slower too: the copy leaves the block in this core's cache for
    // the engine's several passes over it.
    void read_direct_ahead(query_engine::scan_fill_pass& pass, std::int64_t start, std::int64_t next,
                           std::int64_t scan_rows) const
    {
        read_direct(pass, start);
        if (next < 0 || next >= scan_rows) {
            return;
        }
        const auto rows = std::min(scan_rows - next, block_rows);
        for (const auto& [position, column] : pass.direct) {
            query_engine::prefetch_column_rows(column, next, rows);
        }
    }

    // Reads and converts the columns the filter does not test for the rows
    // of the block it kept (`kept_rows`, ascending; null: all of them). When
    // those lie in a short stretch of the block, as a point query's do, only
    // that stretch is read: reading a row of some kinds (sequences, lists)
    // builds an array of its own, and a whole block of them cost far more
    // than the query's other work.
    void read_second_pass(morvenic_scan_local_state& local, std::int64_t start, std::int64_t rows,
                          const duckdb::SelectionVector* kept_rows, idx_t kept) const
    {
        std::vector<query_engine::scan_block_read> block(1);
        block.front().start = start;
        block.front().rows = rows;
        if (kept_rows == nullptr || kept == 0) {
            query_engine::request_block_reads(local.second_pass_reads, block);
            convert(local.second_pass.read_positions, std::move(block.front()), start);
            return;
        }
        const auto first = static_cast<std::int64_t>(kept_rows->get_index(0));
        const auto span = static_cast<std::int64_t>(kept_rows->get_index(kept - 1)) + 1 - first;
        if (span * stretch_fraction > rows) {
            query_engine::request_block_reads(local.second_pass_reads, block);
            convert(local.second_pass.read_positions, std::move(block.front()), start);
            return;
        }
        block.front().start = start + first;
        block.front().rows = span;
        query_engine::request_block_reads(local.second_pass_reads, block, true);
        auto samples = block.front().wait();
        const auto& positions = local.second_pass.read_positions;
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const auto position = positions[k];
            auto& target = output.data[position];
            target.SetVectorType(duckdb::VectorType::FLAT_VECTOR);
            // The rows outside the stretch are never emitted; NULL keeps
            // them harmless should anything look.
            duckdb::FlatVector::Validity(target).SetAllInvalid(output.size());
            duckdb::Vector stretch(target.GetType(), static_cast<idx_t>(span));
            const auto column = state.column_ids[position];
            morvenic_scan_convert_samples(source(), static_cast<int>(column), start + first, samples[k], stretch,
                                          static_cast<idx_t>(span));
            check_bounds_of(column, stretch, static_cast<idx_t>(span));
            duckdb::VectorOperations::Copy(stretch, target, static_cast<idx_t>(span), 0, static_cast<idx_t>(first));
        }
    }

    // A kept stretch at most this fraction of the block is read alone.
    static constexpr std::int64_t stretch_fraction = 4;

    bool is_filter_position(idx_t position) const
    {
        return state.filter_positions.contains(static_cast<std::int32_t>(position));
    }
};

// The source's row count, taken once per scan by whichever call asks first;
// never past the rows the planned bounds cover.
std::int64_t source_rows(morvenic_scan_global_state& state, const morvenic_scan_bind_data& bind)
{
    std::int64_t rows = state.source_rows.load();
    if (rows < 0) {
        std::int64_t expected = -1;
        std::int64_t now = std::max<std::int64_t>(bind.source->row_count(), 0);
        if (bind.bounded_rows >= 0) {
            now = std::min(now, bind.bounded_rows);
        }
        rows = state.source_rows.compare_exchange_strong(expected, now) ? now : expected;
    }
    return rows;
}

// The start of the block of that ordinal among those the pushed filters
// keep; a start past every row once none is left.
std::int64_t kept_block_start(const morvenic_scan_global_state& state, std::int64_t ordinal)
{
    const auto& runs = *state.kept_blocks;
    const auto& before = state.blocks_before;
    // The last run whose first ordinal is at most this one.
    const auto at = std::upper_bound(before.begin(), before.end(), ordinal);
    if (at == before.begin()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    const auto k = static_cast<std::size_t>(at - before.begin() - 1);
    const std::int64_t block = runs[k].first + (ordinal - before[k]);
    if (block >= runs[k].second || block > std::numeric_limits<std::int64_t>::max() / block_rows) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return block * block_rows;
}

// The blocks one claim takes when the scan runs on several threads: each
// thread then produces a run of consecutive blocks, whose reads it requests
// ahead and whose next block's rows it prefetches, instead of blocks strewn
// among the other threads'. A claim takes a share of the blocks left,
// shrinking as they run out: few claims, so few of the engine's per-run
// collections, while the last runs stay short enough that no thread is
// left with a long one when the others are done. One thread claims block by
// block.
constexpr std::int64_t least_blocks_per_claim = 8;
constexpr std::int64_t most_blocks_per_claim = 64;

// About the blocks not claimed yet, as the cursor stands (another thread may
// move it meanwhile). The last run the pushed filters keep may reach past
// every row: it counts up to the scan's last block.
std::int64_t unclaimed_blocks(const morvenic_scan_global_state& state, std::int64_t num_rows)
{
    const std::int64_t scan_blocks = (num_rows + block_rows - 1) / block_rows;
    if (!state.kept_blocks) {
        return scan_blocks - state.next_row.load(std::memory_order_relaxed) / block_rows;
    }
    const auto& runs = *state.kept_blocks;
    if (runs.empty()) {
        return 0;
    }
    const auto& [first, end] = runs.back();
    const std::int64_t kept =
        state.blocks_before.back() + std::max<std::int64_t>(std::min(end, scan_blocks) - first, 0);
    return kept - state.next_block.load(std::memory_order_relaxed);
}

std::int64_t claim_step(const morvenic_scan_global_state& state, std::int64_t num_rows)
{
    if (state.max_threads <= 1) {
        return 1;
    }
    const auto share = unclaimed_blocks(state, num_rows) / (2 * static_cast<std::int64_t>(state.max_threads));
    return std::clamp(share, least_blocks_per_claim, most_blocks_per_claim);
}

// The start of the block a call produces: the next block of the thread's
// claimed run, else of a new run claimed from the shared cursor (the next
// 2048-row blocks, or, when the pushed filters rule blocks out, the next of
// the blocks they leave). A start at or past every row once none is left.
std::int64_t claim_block(morvenic_scan_global_state& state, morvenic_scan_local_state& local, std::int64_t num_rows)
{
    if (local.claimed_next == local.claimed_end) {
        const std::int64_t step = claim_step(state, num_rows);
        local.claimed_next = state.kept_blocks ? state.next_block.fetch_add(step)
                                               : state.next_row.fetch_add(step * block_rows) / block_rows;
        local.claimed_first = local.claimed_next;
        local.claimed_end = local.claimed_next + step;
    }
    const std::int64_t ordinal = local.claimed_next++;
    if (state.kept_blocks) {
        return kept_block_start(state, ordinal);
    }
    return ordinal > std::numeric_limits<std::int64_t>::max() / block_rows ? std::numeric_limits<std::int64_t>::max()
                                                                           : ordinal * block_rows;
}

// The start of the block this thread produces next, as far as it can tell
// now: the next of its run, else the one the next claim takes as the cursor
// stands (another thread may take it first).
std::int64_t next_claimed_start(const morvenic_scan_global_state& state, const morvenic_scan_local_state& local)
{
    if (local.claimed_next != local.claimed_end) {
        return state.kept_blocks ? kept_block_start(state, local.claimed_next) : local.claimed_next * block_rows;
    }
    if (!state.kept_blocks) {
        return state.next_row.load(std::memory_order_relaxed);
    }
    return kept_block_start(state, state.next_block.load(std::memory_order_relaxed));
}

// The row before which this thread's reads ahead stop: the end of its run of
// blocks when several threads share the scan (the rows after it are likely
// another thread's), else the scan's end.
std::int64_t read_ahead_end(const morvenic_scan_global_state& state, const morvenic_scan_local_state& local,
                            std::int64_t num_rows)
{
    if (state.max_threads <= 1 || state.kept_blocks || local.claimed_end > num_rows / block_rows + 1) {
        return num_rows;
    }
    return std::min(num_rows, local.claimed_end * block_rows);
}

bool needs_fetch(const query_engine::scan_source& source, duckdb::column_t id)
{
    return id >= first_virtual_column || source.column_needs_fetch(static_cast<int>(id));
}

// The texts of the column at `position` that the searches read whole, when
// the scan keeps their rows as bits.
std::shared_ptr<const query_engine::stored_text_rows> stored_texts(const morvenic_scan_global_state& state,
                                                                   idx_t position)
{
    if (!state.selected_rows) {
        return nullptr;
    }
    for (const auto& [column, texts] : state.selected_rows->texts) {
        if (column == state.column_ids[position]) {
            return texts;
        }
    }
    return nullptr;
}

// Sorts the positions into the passes, once per thread, after the row
// selection is known (the reads go through its columns).
// Whether the pushed filters keep at most a few blocks of the source's
// `rows` rows (the last run of kept blocks reaches past any end).
bool few_kept_blocks(const morvenic_scan_global_state& state, std::int64_t rows)
{
    if (!state.kept_blocks) {
        return false;
    }
    const std::int64_t blocks = (rows + block_rows - 1) / block_rows;
    std::int64_t kept = 0;
    for (const auto& [first, end] : *state.kept_blocks) {
        kept += std::max<std::int64_t>(std::min(end, blocks) - first, 0);
        if (kept > few_blocks_unheld) {
            return false;
        }
    }
    return true;
}

void plan_passes(const scan_call& call, morvenic_scan_local_state& local)
{
    const auto& state = call.state;
    const auto& source = call.source();
    const bool hold_readers = !few_kept_blocks(state, std::max<std::int64_t>(source.row_count(), 0));
    // With a filter on some columns only (and no index search), the other
    // columns are read only for blocks that keep a row.
    bool two_phase = false;
    if (local.has_filter() && !state.filter_positions.empty() && !state.no_fetch_columns &&
        state.index_searches.empty()) {
        for (idx_t i = 0; i < state.column_ids.size(); ++i) {
            if (needs_fetch(source, state.column_ids[i]) && !call.is_filter_position(i)) {
                two_phase = true;
                break;
            }
        }
    }
    std::vector<query_engine::scan_read_column> first_reads;
    if (!state.no_fetch_columns) {
        for (idx_t i = 0; i < state.column_ids.size(); ++i) {
            if (!needs_fetch(source, state.column_ids[i])) {
                continue;
            }
            auto& pass = two_phase && !call.is_filter_position(i) ? local.second_pass : local.first_pass;
            pass.positions.push_back(i);
            if (!call.is_read(i)) {
                pass.looked_up_positions.push_back(i);
                continue;
            }
            if (const auto texts = stored_texts(state, i); texts && &pass == &local.first_pass) {
                pass.looked_up_positions.push_back(i);
                pass.stored.emplace_back(i, texts);
                continue;
            }
            auto column = call.read_column(i, hold_readers);
            if (column.direct_dtype != nd::dtype::unknown) {
                pass.direct.emplace_back(i, std::move(column));
                continue;
            }
            pass.looked_up_positions.push_back(i);
            pass.read_positions.push_back(i);
            if (&pass == &local.first_pass) {
                first_reads.push_back(std::move(column));
            } else {
                local.second_pass_reads.push_back(std::move(column));
            }
        }
    }
    local.reads.set_columns(std::move(first_reads));
}

// Sets the value filters of the top-n pass's bounds to the bounds as they
// are now; a bound not set yet tests nothing.
void refresh_dynamic_bounds(const morvenic_scan_global_state& state, morvenic_scan_local_state& local)
{
    local.value_filters.resize(local.fixed_value_filters);
    for (const auto& bound : state.dynamic_bounds) {
        duckdb::ExpressionType comparison;
        duckdb::Value constant;
        {
            const std::lock_guard<duckdb::mutex> lock(bound.data->lock);
            if (!bound.data->initialized || !bound.data->filter) {
                continue;
            }
            comparison = bound.data->filter->comparison_type;
            constant = bound.data->filter->constant;
        }
        query_engine::scan_value_filter filter;
        if (query_engine::make_value_filter(bound.position, bound.type, comparison, constant, filter)) {
            local.value_filters.push_back(filter);
        }
    }
}

// The rows of the block at `start` the searches keep, as ascending
// positions in the block; their count.
idx_t selected_in_block(const query_engine::selected_row_bits& bits, std::int64_t start, idx_t rows,
                        duckdb::SelectionVector& chosen)
{
    idx_t count = 0;
    const auto first = static_cast<std::uint64_t>(start);
    for (idx_t r = 0; r < rows;) {
        const std::uint64_t row = first + r;
        const std::uint64_t w = row / 64;
        if (w >= bits.words.size()) {
            break;
        }
        const auto shift = static_cast<unsigned>(row % 64);
        const idx_t span = std::min<idx_t>(64 - shift, rows - r);
        std::uint64_t word = bits.words[w] >> shift;
        if (span < 64) {
            word &= (std::uint64_t{1} << span) - 1;
        }
        while (word != 0) {
            chosen.set_index(count++, r + static_cast<idx_t>(__builtin_ctzll(word)));
            word &= word - 1;
        }
        r += span;
    }
    return count;
}

// The positions of `selection` (its first `count`, ascending) that are also
// among the first `chosen_count` of `chosen` (ascending), kept in place.
idx_t intersect_ascending(duckdb::SelectionVector& selection, idx_t count, const duckdb::SelectionVector& chosen,
                          idx_t chosen_count)
{
    idx_t kept = 0;
    idx_t j = 0;
    for (idx_t k = 0; k < count && j < chosen_count; ++k) {
        const auto row = selection.get_index(k);
        while (j < chosen_count && chosen.get_index(j) < row) {
            ++j;
        }
        if (j < chosen_count && chosen.get_index(j) == row) {
            selection.set_index(kept++, row);
        }
    }
    return kept;
}

// The rows of the block the residual filter keeps among those of `chosen`
// (all rows when null): the value filters first, then the executor over
// the rows they kept.
idx_t select_rows(morvenic_scan_local_state& local, duckdb::DataChunk& output, duckdb::SelectionVector& selection,
                  duckdb::SelectionVector* chosen, idx_t chosen_count)
{
    if (local.value_filters.empty()) {
        if (chosen != nullptr) {
            if (!local.filter_executor) {
                for (idx_t k = 0; k < chosen_count; ++k) {
                    selection.set_index(k, chosen->get_index(k));
                }
                return chosen_count;
            }
            return local.filter_executor->SelectExpression(output, selection, chosen, chosen_count);
        }
        if (!local.filter_executor) {
            return output.size();
        }
        return local.filter_executor->SelectExpression(output, selection);
    }
    idx_t kept = query_engine::select_value_filters(local.value_filters, output, selection);
    if (chosen != nullptr) {
        kept = intersect_ascending(selection, kept, *chosen, chosen_count);
    }
    if (kept == 0 || !local.filter_executor) {
        return kept;
    }
    duckdb::SelectionVector rest(output.size());
    const idx_t left = local.filter_executor->SelectExpression(output, rest, &selection, kept);
    for (idx_t k = 0; k < left; ++k) {
        selection.set_index(k, rest.get_index(k));
    }
    return left;
}

} // namespace

void morvenic_scan_function(duckdb::ClientContext&, duckdb::TableFunctionInput& input, duckdb::DataChunk& emitted)
{
    // The states are those this function's own callbacks made. The engine's
    // checked Cast confirms that with a dynamic_cast (its asserts are on in
    // this build), three per block: so the casts here are unchecked.
    const auto& bind = static_cast<const morvenic_scan_bind_data&>(*input.bind_data);
    auto& state = static_cast<morvenic_scan_global_state&>(*input.global_state);
    auto& local = static_cast<morvenic_scan_local_state&>(*input.local_state);
    const auto& source = *bind.source;
    // The block is filled and filtered in the chunk of every scanned column;
    // when the filter reads columns the query does not take further, only the
    // taken ones go out, so nothing slices or carries the others.
    const bool pruned = !state.projection_ids.empty();
    auto& output = pruned ? local.scanned_columns : emitted;
    if (pruned) {
        output.Reset();
    }
    const auto emit = [&](const duckdb::SelectionVector* kept_rows, idx_t kept) {
        if (pruned) {
            emitted.ReferenceColumns(output, state.projection_ids);
        }
        if (kept_rows != nullptr) {
            emitted.Slice(*kept_rows, kept);
        }
    };
    const scan_call call{bind, state, output};
    if (state.query_threads != nullptr && state.max_threads > 1 &&
        !state.helpers_asked.load(std::memory_order_relaxed)) {
        // A scan whose searches chose a view of their rows emits those only:
        // its tasks are left to the query's own threads.
        morvenic_scan_ensure_row_selection(bind, state);
        if (!state.row_selection && !state.helpers_asked.exchange(true)) {
            // The engine has queued the scan's other tasks by now, when it
            // runs the scan in parallel: helpers are borrowed for those only.
            state.query_threads->widen_for_queued_tasks(static_cast<std::int32_t>(state.max_threads));
        }
    }

    for (;;) {
        if (query_engine::interrupt_requested()) {
            return;
        }
        morvenic_scan_ensure_row_selection(bind, state);
        if (!local.reads.has_columns()) {
            plan_passes(call, local);
        }
        const std::int64_t num_rows = state.row_selection ? state.row_selection->size() : source_rows(state, bind);
        const std::int64_t start = claim_block(state, local, num_rows);
        if (start == 0) {
            query_engine::log_message(
                1,
                "pg_morvenic scan[start]: table=%s num_rows=%lld idx_search=%d "
                "td_committed_rows~=%lld td_uncommitted_buffer_rows=%lld",
                source.table_name().c_str(), static_cast<long long>(num_rows), state.index_searches.empty() ? 0 : 1,
                static_cast<long long>(source.scan_row_count()), static_cast<long long>(source.pending_row_count()));
        }
        if (start >= num_rows) {
            if (state.query_threads != nullptr && state.query_threads->releases_after_scan()) {
                // Every block is handed out: the plan's last tasks run on
                // the query's own thread (see engine_threads.hpp).
                state.query_threads->release_helpers();
            }
            output.SetCardinality(0);
            emitted.SetCardinality(0);
            return;
        }
        const auto rows = std::min(num_rows - start, block_rows);
        output.SetCardinality(static_cast<idx_t>(rows));
        // With the searches' rows kept as bits, only those rows of the
        // block are converted and tested.
        duckdb::SelectionVector chosen;
        idx_t chosen_count = output.size();
        if (state.selected_rows) {
            chosen.Initialize(output.size());
            chosen_count = selected_in_block(*state.selected_rows, start, output.size(), chosen);
        }
        duckdb::SelectionVector* needed = state.selected_rows ? &chosen : nullptr;

        for (const auto i : local.first_pass.looked_up_positions) {
            call.fill_unread(local, i, start);
        }
        // The first pass's direct columns are asked for ahead always, the
        // second pass's only after a block that kept a row (see below).
        call.read_direct_ahead(local.first_pass, start, next_claimed_start(state, local), num_rows);
        if (!local.first_pass.read_positions.empty()) {
            call.convert(local.first_pass.read_positions,
                         local.reads.take(start, rows, read_ahead_end(state, local, num_rows)), start, needed,
                         chosen_count);
        }
        for (const auto& [position, texts] : local.first_pass.stored) {
            morvenic_scan_convert_stored_texts(*texts, start, output.data[position], output.size(), needed,
                                               chosen_count);
        }
        if (needed != nullptr && chosen_count == 0) {
            output.Reset();
            continue;
        }
        local.batch_index = static_cast<idx_t>(local.claimed_first);
        if (!local.has_filter()) {
            emit(needed != nullptr && chosen_count != output.size() ? &chosen : nullptr, chosen_count);
            return;
        }
        if (local.has_dynamic_bounds) {
            refresh_dynamic_bounds(state, local);
        }
        duckdb::SelectionVector selection(output.size());
        idx_t kept = select_rows(local, output, selection, needed, chosen_count);
        if (local.top_rows && kept != 0) {
            kept = local.top_rows->select(output, selection, kept, kept == output.size());
        }
        if (kept == 0) {
            // The filter emptied the block: go on with the next one in the
            // same call, with the chunk's vectors and string heaps reset.
            output.Reset();
            continue;
        }
        if (!local.second_pass.positions.empty()) {
            for (const auto i : local.second_pass.looked_up_positions) {
                call.fill_unread(local, i, start);
            }
            // A filter that kept rows of this block likely keeps some of the
            // next one's: their other columns are asked for ahead too.
            call.read_direct_ahead(local.second_pass, start, next_claimed_start(state, local), num_rows);
            if (!local.second_pass.read_positions.empty()) {
                call.read_second_pass(local, start, rows, kept != output.size() ? &selection : nullptr, kept);
            }
        }
        emit(kept != output.size() ? &selection : nullptr, kept);
        return;
    }
}

duckdb::OperatorPartitionData morvenic_scan_partition_data(duckdb::ClientContext&,
                                                           duckdb::TableFunctionGetPartitionInput& input)
{
    if (input.partition_info.RequiresPartitionColumns()) {
        throw duckdb::InternalException("morvenic_scan has no partition columns");
    }
    return duckdb::OperatorPartitionData(input.local_state->Cast<morvenic_scan_local_state>().batch_index);
}

duckdb::virtual_column_map_t morvenic_scan_virtual_columns(duckdb::ClientContext&,
                                                           duckdb::optional_ptr<duckdb::FunctionData>)
{
    // Offering the empty column lets a query that needs no column (count(*))
    // project it instead of a real column, which would be read for nothing.
    duckdb::virtual_column_map_t columns;
    columns.insert({duckdb::COLUMN_IDENTIFIER_EMPTY, duckdb::TableColumn("", duckdb::LogicalType::BOOLEAN)});
    return columns;
}

namespace query_engine {

duckdb::TableFunction make_morvenic_scan_function()
{
    duckdb::TableFunction function("morvenic_scan", {duckdb::LogicalType::UBIGINT}, morvenic_scan_function,
                                   morvenic_scan_bind, morvenic_scan_init_global, morvenic_scan_init_local);
    function.statistics = morvenic_scan_statistics;
    function.cardinality = morvenic_scan_cardinality;
    function.pushdown_complex_filter = morvenic_scan_pushdown_complex_filter;
    function.projection_pushdown = true;
    function.filter_pushdown = true;
    function.filter_prune = true;
    function.get_virtual_columns = morvenic_scan_virtual_columns;
    function.get_partition_data = morvenic_scan_partition_data;
    return function;
}

} // namespace query_engine
