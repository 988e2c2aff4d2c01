/*
 * Shows log entries that no fold has committed yet as extra rows behind the committed ones.
 * refresh_wal_overlay lists the log, loads a snapshot, reads the pending entries and installs
 * snapshot and overlay under one hold of the state lock; between refreshes,
 * record_published_wal_entry appends this handle's own entries. The shared WAL state maps column
 * id and offset to a value and entry to its span of offsets, while the last run of the row id
 * index tells which offsets are live. Reads fetch cells by offset and decode them for the kind of
 * read.
 */
#include "morvenic/wal/wal_overlay.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/wal/wal_async.hpp"
#include "morvenic/wal/wal_damage.hpp"
#include "morvenic/wal/wal_fold_plan.hpp"
#include "morvenic/wal/wal_listing.hpp"
#include "morvenic/wal/wal_logged_rows.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "morvenic/wal/wal_readable_form.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvenic::impl {

namespace {

using overlay_values = std::map<std::uint32_t, std::map<std::uint32_t, nd::array>>;

bool is_free_form(nd::dtype d)
{
    // coerce_wal_value asks this of both the given and the wanted dtype, and casts when neither is
    // one of these.
    return d == nd::dtype::str || d == nd::dtype::object || d == nd::dtype::bytes || d == nd::dtype::unknown;
}

nd::dtype column_dtype(const morvenic_core::type& t)
{
    try {
        // A type whose element dtype cannot be told is given object, which is_free_form accepts,
        // so its values are stored without a cast.
        return t.element_type().dtype();
    } catch (const std::exception&) {
        return nd::dtype::object;
    }
}

// Stores rows [0, n) of the column's values at base, base + 1, ...
void store_rows(data_container_base& container, overlay_values& values, const std::string& name, nd::array value,
                std::uint64_t limit, std::uint64_t base)
{
    std::uint32_t id = 0;
    try {
        // A name without a column stores nothing, while the other columns of the same entry are
        // still stored.
        id = container.column_id_by_name_locked(name);
    } catch (const heimdall::column_does_not_exist&) {
        return;
    }
    const auto converted = coerce_wal_value(container, id, std::move(value));
    // The limit keeps a column from running into the next entry's offsets: an entry of 3 rows at
    // base 10 fills 10 to 12 even if the column has 5 values. A shorter column leaves offsets
    // without a cell, which overlay_cell answers with an empty value.
    const auto n = std::min<std::uint64_t>(converted.size(), limit);
    auto& cells = values[id];
    for (std::uint64_t j = 0; j < n; ++j) {
        cells.insert_or_assign(static_cast<std::uint32_t>(base + j), converted[j]);
    }
}

void add_overlay_run(data_container_base& container, std::uint64_t rows)
{
    // Offsets and counts in the index are 32 bits wide, so the cast below would cut a larger
    // number. The largest count that passes is 2^32 - 1.
    if (rows > std::numeric_limits<std::uint32_t>::max()) {
        throw morvenic::exception("A write-ahead-log read overlay holds fewer than 2^32 rows");
    }
    container.row_ids().add_run(row_id_index::overlay_segment, static_cast<std::uint32_t>(rows));
}

// Declared ahead of their definitions because replace_overlay_locked puts own entries back through
// apply_own_locked.
std::uint64_t apply_locked(data_container_base& container, const std::map<std::string, nd::array>& columns);
void apply_own_locked(data_container_base& container, const own_wal_entry& own);

// Gives every decoded entry without a readable form its readable form,
// keeping the outcomes' order. Entries from this handle's own records or
// from the decoded cache already have one.
async::promise<std::vector<wal_decode_outcome>>
with_readable_columns(const std::shared_ptr<data_container_base>& container, std::vector<wal_decode_outcome> outcomes)
{
    std::vector<std::size_t> positions;
    std::vector<async::promise<staged_columns>> conversions;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const auto& entry = outcomes[k].entry;
        if (entry && !entry->readable_columns) {
            // Remembers which outcome each conversion belongs to. If outcomes 1 and 3 lack the
            // readable form, positions is {1, 3} and made[1] goes to outcome 3.
            positions.push_back(k);
            conversions.push_back(
                readable_staged_columns(container, logged_rows_as_published(*container, entry->columns)));
        }
    }
    if (conversions.empty()) {
        return async::make_fulfilled_promise(std::move(outcomes));
    }
    return async::when_all(std::move(conversions))
        .then(
            [outcomes = std::move(outcomes),
             positions = std::move(positions)](std::vector<staged_columns> made) mutable {
                for (std::size_t k = 0; k < positions.size(); ++k) {
                    outcomes[positions[k]].entry->readable_columns = std::move(made[k]);
                }
                return std::move(outcomes);
            },
            async::continuation_target::any_thread());
}

// One pending entry of a refresh: the entry itself, or the path to read.
struct pending_source {
    std::optional<wal_entry> entry;
    std::string path;
    // Set when the entry has to be read from its file. replace_overlay_locked adds just these to
    // the decoded cache, as the others come from memory.
    bool fresh = false;
};

} // namespace

// Casts the rows to the column's dtype where both sides have a fixed one, for instance int32 rows
// for a float64 column. It is a best effort: whatever cannot be cast is returned as given, so a
// cast that fails does not fail the refresh.
nd::array coerce_wal_value(data_container_base& container, std::uint32_t column_id, nd::array value)
{
    const auto column_type = container.column_by_id_locked(column_id)->type();
    using kind = morvenic_core::type_kind;
    const auto k = column_type.kind();
    // These kinds are returned before their dtype is asked for, so their values keep the dtype
    // they were logged with.
    if (k == kind::struct_ || k == kind::nullable || k == kind::serial || column_type.is_link()) {
        return value;
    }
    const auto target = column_dtype(column_type);
    const auto given = value.dtype();
    if (given == target || is_free_form(target) || is_free_form(given)) {
        return value;
    }
    try {
        // `value` is passed without a move, because the handler below still has to return it.
        return nd::cast(value, target);
    } catch (const std::exception&) {
        return value;
    }
}

namespace {

// The live offsets of the overlay's run; none when it has no run.
std::map<std::uint32_t, std::uint32_t> overlay_intervals(const data_container_base& container)
{
    const auto& runs = container.row_ids().runs();
    // The overlay is looked for as the last run only, the place where add_run puts it. The
    // intervals are returned as a copy that the caller may change.
    if (runs.empty() || runs.back().segment != row_id_index::overlay_segment) {
        return {};
    }
    return runs.back().intervals;
}

// Removes the offsets [begin, end) from the intervals; returns how many
// were live.
std::uint32_t erase_interval(std::map<std::uint32_t, std::uint32_t>& intervals, std::uint32_t begin, std::uint32_t end)
{
    std::uint32_t removed = 0;
    // Intervals map a first offset to a length. upper_bound gives the first one that starts after
    // `begin`, so the one before it has to be looked at too: it may reach over `begin`.
    auto at = intervals.upper_bound(begin);
    if (at != intervals.begin()) {
        --at;
    }
    while (at != intervals.end() && at->first < end) {
        const auto first = at->first;
        const auto last = first + at->second;
        // The interval stepped back to can end before the range starts, as {0: 3} does for begin =
        // 5. It is left alone.
        if (last <= begin) {
            ++at;
            continue;
        }
        // The interval is taken out and what sticks out on either side is put back. Erasing [3, 5)
        // from {0: 10} leaves {0: 3, 5: 5} and counts min(10, 5) - max(0, 3) = 2. The iterator
        // already points past both pieces, so they are not visited again.
        at = intervals.erase(at);
        if (first < begin) {
            intervals.emplace(first, begin - first);
        }
        if (last > end) {
            intervals.emplace(end, last - end);
        }
        removed += std::min(last, end) - std::max(first, begin);
    }
    return removed;
}

} // namespace

std::uint64_t rows_before_overlay_locked(const data_container_base& container)
{
    const auto& runs = container.row_ids().runs();
    if (!runs.empty() && runs.back().segment == row_id_index::overlay_segment) {
        // The first position of the last run equals the number of rows in front of it. Without an
        // overlay, all rows of the index are counted.
        return runs.back().first_position;
    }
    return container.row_ids().size();
}

// Takes the overlay's run off the end of the row id index for the life of this object, so that the
// index ends with the committed rows; the destructor puts the run back behind whatever is there
// then. The state lock must be held from construction to destruction, since in between the cells
// exist without a run.
overlay_run_set_aside::overlay_run_set_aside(data_container_base& container) : container_(container)
{
    container_.expect_state_lock();
    auto& ids = container_.row_ids();
    const auto& runs = ids.runs();
    if (!runs.empty() && runs.back().segment == row_id_index::overlay_segment) {
        // Copied before the removal, because `runs` refers to the index that remove_last_run
        // changes.
        run_ = runs.back();
        ids.remove_last_run();
    }
}

overlay_run_set_aside::~overlay_run_set_aside()
{
    if (!run_) {
        return;
    }
    // When every row has been retired there is nothing to put back, and the cells, spans and
    // installed flag have to go as well.
    if (run_->count == 0) {
        drop_wal_overlay_locked(container_);
        return;
    }
    // The run goes back with the intervals and the count that retire left, so holes stay holes and
    // the remaining rows keep their offsets.
    container_.row_ids().add_run(row_id_index::overlay_segment, std::move(run_->intervals), run_->count);
}

// Takes one entry's rows out of the overlay without moving the others. The intervals and the count
// lose its span, and the cells of that span are erased in every column.
void overlay_run_set_aside::retire(const wal_key& entry)
{
    auto& state = wal_state_locked(container_);
    // Recorded even when the entry has no span here: apply_own_locked skips entries in this set,
    // so a publish recorded later does not add the rows a second time.
    state.overlay_entries.insert(entry);
    const auto span = state.overlay_spans.find(entry);
    if (span == state.overlay_spans.end()) {
        return;
    }
    // Copied out first, because erasing the span ends the life of what the iterator points to.
    const auto [first, count] = span->second;
    state.overlay_spans.erase(span);
    if (run_) {
        // Subtracts the number of offsets that were still live, not the length of the span, so the
        // count keeps matching the intervals.
        run_->count -= erase_interval(run_->intervals, first, first + count);
    }
    for (auto& [id, cells] : state.overlay) {
        cells.erase(cells.lower_bound(first), cells.lower_bound(first + count));
    }
}

// Ends the overlay but keeps own_entries, listing_cache and decoded_cache, from which the next
// refresh can build it again without reading those files anew.
void drop_wal_overlay_locked(data_container_base& container)
{
    auto& ids = container.row_ids();
    // remove_last_run takes whichever run is last, so without this test a call with no overlay
    // would remove committed rows.
    if (ids.current_segment() == row_id_index::overlay_segment || ids.has_segment(row_id_index::overlay_segment)) {
        ids.remove_last_run();
    }
    auto& state = wal_state_locked(container);
    state.overlay_rows = 0;
    state.overlay.clear();
    state.overlay_entries.clear();
    state.overlay_spans.clear();
    container.set_overlay_installed(false);
}

void drop_wal_overlay(data_container_base& container)
{
    container.with_state([&] { drop_wal_overlay_locked(container); });
}

namespace {

// Forgets, in the own entries and both caches, the entries that `folded`
// names.
template <typename Folded>
void prune_folded_entries(wal_state& state, const Folded& folded)
{
    // Rows of a folded entry are in the snapshot, so keeping the entry would show them twice. A
    // partial listing in list_wal merely adds to its cache, which makes this the step where folded
    // names leave it.
    std::erase_if(state.own_entries, [&](const own_wal_entry& own) { return folded({own.writer_id, own.sequence}); });
    std::erase_if(state.listing_cache, [&](const auto& cached) { return folded(cached.first); });
    std::erase_if(state.decoded_cache, [&](const auto& cached) { return folded(cached.first); });
}

// The overlay of a refresh's outcomes in place of the one installed; the
// caller holds the state lock and drops the overlay when this throws.
void replace_overlay_locked(data_container_base& container, std::vector<wal_decode_outcome>& outcomes,
                            const std::vector<wal_outcome_key>& keys)
{
    auto& state = wal_state_locked(container);
    // The snapshot held now may have folded entries that the one the
    // refresh planned with had not: they are committed rows now.
    const auto watermarks = folded_watermarks(container.snapshot_locked());
    const auto folded = [&](const wal_key& key) { return is_folded(watermarks, key.first, key.second); };
    prune_folded_entries(state, folded);
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const auto& outcome = outcomes[k];
        // An entry whose file could not be read leaves both caches, so later refreshes do not ask
        // for it unless a listing names it again.
        if (outcome.unreadable) {
            const wal_key key{outcome.unreadable_writer_id, outcome.unreadable_sequence};
            state.listing_cache.erase(key);
            state.decoded_cache.erase(key);
        } else if (std::get<2>(keys[k]) && outcome.entry && !folded({std::get<0>(keys[k]), std::get<1>(keys[k])})) {
            // Copied here, before the loop below moves the column values out of the outcomes; done
            // later, the cache would get emptied columns.
            state.decoded_cache.insert_or_assign(wal_key{std::get<0>(keys[k]), std::get<1>(keys[k])}, *outcome.entry);
        }
    }
    // Built in locals, because drop_wal_overlay_locked below clears the maps of the state itself.
    overlay_values values;
    std::set<wal_key> shown;
    std::map<wal_key, std::pair<std::uint32_t, std::uint32_t>> spans;
    std::uint64_t base = 0;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        auto& outcome = outcomes[k];
        const wal_key key{std::get<0>(keys[k]), std::get<1>(keys[k])};
        // A skipped entry takes no offsets: `base` advances for shown entries only, so the run
        // starts without holes.
        if (!outcome.entry || folded(key)) {
            continue;
        }
        shown.insert(key);
        // Entries of 3, 0 and 2 rows get the spans (0, 3), none and (3, 2), and base ends at 5.
        // The second test protects the 32-bit casts; an overlay that large is refused by
        // add_overlay_run further down.
        if (outcome.entry->row_count > 0 &&
            base + outcome.entry->row_count <= std::numeric_limits<std::uint32_t>::max()) {
            spans.insert_or_assign(
                key, std::pair{static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(outcome.entry->row_count)});
        }
        auto& columns = outcome.entry->readable_columns ? *outcome.entry->readable_columns : outcome.entry->columns;
        for (auto& [name, value] : columns) {
            store_rows(container, values, name, std::move(value), outcome.entry->row_count, base);
        }
        base += outcome.entry->row_count;
    }
    // The old run has to go before the new one is added, so that the index holds one overlay run
    // at its end. With no rows at all, the overlay stays dropped.
    drop_wal_overlay_locked(container);
    if (base > 0) {
        add_overlay_run(container, base);
        state.overlay_rows = base;
        state.overlay = std::move(values);
        state.overlay_entries = std::move(shown);
        state.overlay_spans = std::move(spans);
        container.set_overlay_installed(true);
    }
    if (!container.wal_read_enabled()) {
        return;
    }
    // Entries this handle published while the refresh read the others
    // went into the overlay this refresh just replaced: they follow.
    std::set<wal_key> installed;
    // `keys` names every outcome, also those that were refused or could not be read, so an own
    // entry this refresh refused is not brought back by the loop below.
    for (const auto& key : keys) {
        installed.insert({std::get<0>(key), std::get<1>(key)});
    }
    for (const auto& own : state.own_entries) {
        if (!installed.contains({own.writer_id, own.sequence})) {
            apply_own_locked(container, own);
        }
    }
}

// A refresh that failed before its installation ends as one that found
// nothing staged: the loaded snapshot is offered and the overlay dropped in
// one hold of the lock. The refresh fails with its own error; a rebuild
// error met here is left to the next refresh, which meets it again.
void leave_without_overlay(data_container_base& container, std::shared_ptr<morvlog::snapshot> loaded)
{
    container.with_state([&] {
        try {
            container.accept_locked(std::move(loaded));
        } catch (const std::exception&) {
            // See above: the refresh's own error is the one reported.
        }
        // Reached also when the snapshot was not accepted, since the handler above swallows that
        // error.
        drop_wal_overlay_locked(container);
    });
}

} // namespace

namespace {

// An entry with rows of a column that the branch (as the snapshot just
// accepted has it) does not have is never shown; the fold sets it aside.
// Gives each refused entry's position and reason, reported once the lock is
// released.
std::vector<std::pair<std::size_t, std::string>>
refuse_unknown_columns_locked(data_container_base& container, std::vector<wal_decode_outcome>& outcomes)
{
    std::vector<std::pair<std::size_t, std::string>> refused;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        auto& outcome = outcomes[k];
        if (!outcome.entry) {
            continue;
        }
        std::optional<std::string> unknown;
        for (const auto& [name, value] : outcome.entry->columns) {
            try {
                (void)container.column_id_by_name_locked(name);
            } catch (const heimdall::column_does_not_exist&) {
                // Keeps the first unknown name for the message; one such column is enough to
                // refuse the whole entry.
                unknown = unknown ? unknown : name;
            }
        }
        if (unknown) {
            refused.emplace_back(
                k, fmt::format("WAL entry holds rows of column '{}', which the branch does not have", *unknown));
            // The outcome is emptied but stays in the vector, because outcomes and keys are
            // matched by index.
            outcome.entry.reset();
        }
    }
    return refused;
}

} // namespace

// Accepts the snapshot and replaces the overlay under one hold of the lock, so that no reader sees
// the new snapshot with the old overlay. keys[k] must describe outcomes[k]. Damaged entries are
// reported with the lock released: decoding errors before the installation, refused entries after
// it.
void install_wal_overlay(data_container_base& container, std::shared_ptr<morvlog::snapshot> loaded,
                         std::vector<wal_decode_outcome> outcomes, const std::vector<wal_outcome_key>& keys)
{
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        if (outcomes[k].error) {
            report_damaged_wal_entry(container, std::get<0>(keys[k]), std::get<1>(keys[k]),
                                     wal_decode_reason(outcomes[k]));
        }
    }
    std::vector<std::pair<std::size_t, std::string>> refused;
    container.with_state([&] {
        try {
            // The order matters: unknown columns are judged by the schema of the snapshot accepted
            // here, and refused entries must be gone before the overlay is built.
            container.accept_locked(std::move(loaded));
            refused = refuse_unknown_columns_locked(container, outcomes);
            replace_overlay_locked(container, outcomes, keys);
        } catch (...) {
            // The new snapshot may already hold rows that the old overlay still shows, so after a
            // failure no overlay is kept.
            drop_wal_overlay_locked(container);
            throw;
        }
    });
    for (const auto& [k, reason] : refused) {
        report_damaged_wal_entry(container, std::get<0>(keys[k]), std::get<1>(keys[k]), reason);
    }
    // Asked last: if this throws, the snapshot and the overlay installed above stay in place.
    container.require_branch_not_deleted();
}

namespace {

// Appends the rows after the overlay's; returns the offset of the first.
std::uint64_t apply_locked(data_container_base& container, const std::map<std::string, nd::array>& columns)
{
    if (columns.empty()) {
        return 0;
    }
    // The first column's length stands for all of them, so the columns must be equally long.
    const std::uint64_t rows = columns.begin()->second.size();
    if (rows == 0) {
        return 0;
    }
    auto& state = wal_state_locked(container);
    // overlay_rows counts the offsets given out, retired ones included, and is thus the next free
    // offset. The number of live rows is worked out separately below.
    const auto base = state.overlay_rows;
    if (base + rows > std::numeric_limits<std::uint32_t>::max()) {
        throw morvenic::exception("A write-ahead-log read overlay holds fewer than 2^32 rows");
    }
    for (const auto& [name, value] : columns) {
        store_rows(container, state.overlay, name, value, std::numeric_limits<std::uint64_t>::max(), base);
    }
    // Rows a fold retired leave holes that stay: the later rows keep their
    // offsets, which is where their values are.
    auto intervals = overlay_intervals(container);
    std::uint64_t live = rows;
    for (const auto& [first, count] : intervals) {
        live += count;
    }
    // With intervals {0: 3, 5: 5} and base 10, two new rows extend the last interval to {5: 7},
    // and live is 2 + 3 + 5 = 10.
    if (!intervals.empty() && std::prev(intervals.end())->first + std::prev(intervals.end())->second == base) {
        std::prev(intervals.end())->second += static_cast<std::uint32_t>(rows);
    } else {
        // A new interval is needed when there was no run, or when the rows just below base were
        // retired: {0: 3} with base 5 becomes {0: 3, 5: 2} for two rows.
        intervals.emplace(static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(rows));
    }
    // The run is replaced by dropping the overlay and adding a new run. Dropping clears the
    // state's maps, so they are moved out first and moved back after it.
    auto kept = std::move(state.overlay);
    auto kept_entries = std::move(state.overlay_entries);
    auto kept_spans = std::move(state.overlay_spans);
    drop_wal_overlay_locked(container);
    container.row_ids().add_run(row_id_index::overlay_segment, std::move(intervals), static_cast<std::uint32_t>(live));
    state.overlay = std::move(kept);
    state.overlay_entries = std::move(kept_entries);
    state.overlay_spans = std::move(kept_spans);
    state.overlay_rows = base + rows;
    container.set_overlay_installed(true);
    return base;
}

void apply_own_locked(data_container_base& container, const own_wal_entry& own)
{
    auto& state = wal_state_locked(container);
    // The insertion is both the test and the mark. It comes before apply_locked, which carries
    // overlay_entries over its own drop.
    if (!state.overlay_entries.insert({own.writer_id, own.sequence}).second) {
        // A refresh read the entry from its file before its publish
        // recorded it: its rows are in the overlay already.
        return;
    }
    const auto rows = own.readable_columns.empty() ? 0 : own.readable_columns.begin()->second.size();
    const auto base = apply_locked(container, own.readable_columns);
    // An entry without rows is marked as shown but gets no span, and the base returned for it
    // means nothing.
    if (rows > 0) {
        state.overlay_spans.insert_or_assign(
            wal_key{own.writer_id, own.sequence},
            std::pair{static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(rows)});
    }
}

} // namespace

void apply_wal_entry_to_overlay(data_container_base& container, const std::map<std::string, nd::array>& columns)
{
    // The rows are added under no entry key. Without a span retire cannot take them out, so they
    // last until the overlay is dropped or replaced.
    container.with_state([&] { apply_locked(container, columns); });
}

void record_published_wal_entry(data_container_base& container, own_wal_entry entry)
{
    // Recording and showing happen in one hold of the lock, so a refresh that installs meanwhile
    // finds the entry in own_entries or is finished before it is added. back() is used because
    // `entry` has been moved from.
    container.with_state([&] {
        auto& state = wal_state_locked(container);
        state.own_entries.push_back(std::move(entry));
        apply_own_locked(container, state.own_entries.back());
    });
}

namespace {

// The pending entries of a refresh that loaded `loaded`, read where they
// are not in memory, then installed together with the snapshot.
async::promise<void> read_and_install(const std::shared_ptr<data_container_base>& container,
                                      std::shared_ptr<morvlog::snapshot> loaded,
                                      const std::shared_ptr<std::atomic<bool>>& installing)
{
    auto pending = container->with_state([&] {
        // The map is ordered by writer id, then sequence, and this order decides how the entries'
        // rows follow each other in the overlay.
        std::map<wal_key, pending_source> sources;
        if (!container->wal_read_enabled()) {
            return sources;
        }
        // Judged by the snapshot that accepting `loaded` would leave in place, so that entries
        // already folded there are not read at all.
        const auto watermarks = folded_watermarks(container->snapshot_after_accepting_locked(loaded));
        auto& state = wal_state_locked(*container);
        prune_folded_entries(state, [&](const wal_key& key) { return is_folded(watermarks, key.first, key.second); });
        // Own entries come first and are copied from memory; the loop over the listing then skips
        // their keys, so their files are not read.
        for (const auto& own : state.own_entries) {
            wal_entry entry;
            entry.writer_id = own.writer_id;
            entry.sequence = own.sequence;
            entry.row_count = own.row_count;
            entry.columns = own.columns;
            entry.readable_columns = own.readable_columns;
            sources.insert_or_assign({own.writer_id, own.sequence}, pending_source{std::move(entry), {}, false});
        }
        for (const auto& [key, item] : state.listing_cache) {
            if (sources.contains(key)) {
                continue;
            }
            const auto cached = state.decoded_cache.find(key);
            if (cached != state.decoded_cache.end()) {
                sources.emplace(key, pending_source{cached->second, {}, false});
            } else {
                sources.emplace(key, pending_source{std::nullopt, item.path, true});
            }
        }
        return sources;
    });
    if (pending.empty()) {
        // With nothing pending the installation still runs: it accepts the snapshot and drops an
        // overlay left from before. The same happens when reading the log is switched off.
        installing->store(true);
        install_wal_overlay(*container, std::move(loaded), {}, {});
        return async::make_fulfilled_void();
    }
    auto reader = container->dataset_reader();
    std::vector<async::promise<wal_decode_outcome>> outcomes;
    std::vector<wal_outcome_key> keys;
    outcomes.reserve(pending.size());
    keys.reserve(pending.size());
    for (auto& [key, source] : pending) {
        // Keys and outcomes grow together, one of each per turn, which is what lets
        // install_wal_overlay pair them by index.
        keys.emplace_back(key.first, key.second, source.fresh);
        if (source.entry) {
            // Entries in memory become promises that are already fulfilled, so that when_all joins
            // them with the reads in key order.
            outcomes.push_back(
                async::make_fulfilled_promise(wal_decode_outcome{std::move(source.entry), {}, 0, 0, false, {}}));
            continue;
        }
        auto [handle, outcome] = async::make_promise_handle<wal_decode_outcome>();
        reader->get(source.path, storage::whole_object, storage::fetch_options{})
            .then(
                [handle = handle, key = key](async::result<base::read_buffer>&& read) {
                    to_wal_decode_outcome(std::move(read), key.first, key.second)
                        .then(
                            [handle](async::result<wal_decode_outcome>&& decoded) {
                                if (decoded.has_value()) {
                                    handle.set_value(std::move(decoded.value()));
                                } else {
                                    handle.cancel(false);
                                }
                            },
                            async::continuation_target::any_thread());
                },
                async::continuation_target::any_thread());
        outcomes.push_back(std::move(outcome));
    }
    return async::when_all(std::move(outcomes))
        .then(
            [container](std::vector<wal_decode_outcome> joined) {
                return with_readable_columns(container, std::move(joined));
            },
            async::continuation_target::any_thread())
        .then(
            [container, loaded = std::move(loaded), keys = std::move(keys),
             installing](std::vector<wal_decode_outcome> joined) mutable -> async::promise<void> {
                const auto watermarks = folded_watermarks(loaded);
                // Looks for entries that could not be read and that the loaded snapshot does not
                // count as folded. An unreadable entry that is folded there needs no second look,
                // as its rows are committed.
                const bool vanished = std::any_of(joined.begin(), joined.end(), [&](const wal_decode_outcome& o) {
                    return o.unreadable && !is_folded(watermarks, o.unreadable_writer_id, o.unreadable_sequence);
                });
                if (!vanished) {
                    installing->store(true);
                    install_wal_overlay(*container, std::move(loaded), std::move(joined), keys);
                    return async::make_fulfilled_void();
                }
                // Another handle's fold may have committed an entry and
                // deleted its file since the snapshot was loaded: a fold
                // deletes only after its commit, so a snapshot loaded now
                // holds the entry's rows as committed ones.
                return container->fetch_snapshot().then(
                    [container, keys = std::move(keys), installing,
                     joined = std::move(joined)](std::shared_ptr<morvlog::snapshot> newer) mutable {
                        // The outcomes are used as they were read: replace_overlay_locked leaves
                        // out the entries that the newer snapshot has folded.
                        installing->store(true);
                        install_wal_overlay(*container, std::move(newer), std::move(joined), keys);
                    },
                    async::continuation_target::any_thread());
            },
            async::continuation_target::any_thread());
}

} // namespace

async::promise<void> refresh_wal_overlay(const std::shared_ptr<data_container_base>& container)
{
    // Set once the installation starts, which leaves a consistent state
    // however it ends; a failure before it must still offer the snapshot.
    auto installing = std::make_shared<std::atomic<bool>>(false);
    // A slot shared by two callbacks: the one that fetches fills it, the one that settles the
    // refresh reads it. It stays null when the fetch itself fails, and then the snapshot and
    // overlay in place are not touched.
    auto loaded = std::make_shared<std::shared_ptr<morvlog::snapshot>>();
    // The listing comes before the snapshot: a fold deletes the files of the
    // entries it folded only after its commit, so an entry that the listing
    // misses was published after it, or its rows are committed in the
    // snapshot loaded after it.
    auto installed =
        after_settled(list_wal(container), [container, loaded, installing](async::result<wal_listing>&& listed) {
            return container->fetch_snapshot().then(
                [container, loaded, installing, listed = std::move(listed)](
                    std::shared_ptr<morvlog::snapshot> fetched) mutable -> async::promise<void> {
                    *loaded = fetched;
                    // A failed listing is reported only now, with the snapshot in hand, so that
                    // the final callback can still offer that snapshot. The exception is passed
                    // on, and a cancelled listing ends as a cancelled refresh.
                    if (!listed.has_value()) {
                        if (listed.has_exception()) {
                            return async::make_error_promise<void>(listed.exception());
                        }
                        auto [handle, cancelled] = async::make_promise_handle<void>();
                        handle.cancel(false);
                        return std::move(cancelled);
                    }
                    return read_and_install(container, std::move(fetched), installing);
                },
                async::continuation_target::main());
        });
    // The caller gets a promise of its own, settled after the clean-up below, so whoever sees the
    // refresh fail also finds the overlay dropped.
    auto [handle, out] = async::make_promise_handle<void>();
    std::move(installed).then(
        [handle = handle, container, loaded, installing](async::result<void>&& settled) mutable {
            if (settled.has_value()) {
                handle.set_value();
                return;
            }
            // Not needed once the installation has started, because install_wal_overlay drops the
            // overlay itself when it throws.
            if (!installing->load() && *loaded) {
                leave_without_overlay(*container, std::move(*loaded));
            }
            if (settled.has_exception()) {
                handle.set_exception(settled.exception());
            } else {
                handle.cancel(false);
            }
        },
        async::continuation_target::any_thread());
    return std::move(out);
}

bool serves_overlay_row(const data_container_base& container, std::uint32_t segment)
{
    return segment == row_id_index::overlay_segment && container.overlay_installed();
}

namespace {

nd::array overlay_cell(data_container_base& container, std::uint32_t column_id, const morvenic_core::type& column_type,
                       std::uint32_t offset)
{
    const auto& overlay = wal_state_locked(container).overlay;
    const auto column = overlay.find(column_id);
    if (column != overlay.end()) {
        const auto cell = column->second.find(offset);
        if (cell != column->second.end()) {
            return cell->second;
        }
    }
    // Reached when no shown entry has the column, or when the entry of this offset has no value
    // for it; either way the row reads as an empty value of the column's type.
    return empty_array_of_type(column_type);
}

// Turns staged values into the answer for one kind of read. Reads of bytes and of stored values
// are answered at once without decoding; the others are decoded, and a shape read of a sequence
// then takes the shapes from the decoded rows. `rows` tells whether `values` holds several rows or
// a single one.
async::promise<nd::array> decoded(const std::shared_ptr<data_container_base>& owner,
                                  const morvenic_core::type& column_type, nd::array values, bool rows, read_kind kind)
{
    if (kind == read_kind::bytes) {
        return async::make_fulfilled_promise(in_memory_stored_bytes(column_type, std::move(values), rows));
    }
    if (kind == read_kind::stored) {
        return async::make_fulfilled_promise(std::move(values));
    }
    auto decoding = rows ? decode_rows(column_type, std::move(values), owner.get())
                         : decode_value(column_type, std::move(values), owner.get());
    if (kind == read_kind::shape && column_type.is_sequence()) {
        // A staged row answers a shape read as a row still in memory does.
        // The container is the conversion context: kept alive until done.
        return std::move(decoding).then(
            [owner, column_type, rows](nd::array done) { return in_memory_shapes(column_type, std::move(done), rows); },
            async::continuation_target::any_thread());
    }
    // When decoding is already done nothing needs the container any more, so the extra
    // continuation is skipped.
    if (decoding.is_ready()) {
        return decoding;
    }
    // The container is the conversion context: kept alive until done.
    return std::move(decoding).then([owner](nd::array done) { return done; }, async::continuation_target::any_thread());
}

} // namespace

async::promise<nd::array> read_overlay_row(const std::shared_ptr<data_container_base>& owner, std::uint32_t column_id,
                                           const morvenic_core::type& column_type, std::uint32_t offset, read_kind kind)
{
    owner->expect_state_lock();
    // The cell is fetched while the caller holds the lock; decoding may finish later and works on
    // the value handed over here.
    return decoded(owner, column_type, overlay_cell(*owner, column_id, column_type, offset), false, kind);
}

async::promise<nd::array> read_overlay_rows(const std::shared_ptr<data_container_base>& owner, std::uint32_t column_id,
                                            const morvenic_core::type& column_type, std::uint32_t begin,
                                            std::uint32_t end, read_kind kind)
{
    owner->expect_state_lock();
    std::vector<nd::array> rows;
    // The range is half open, so 4 to 7 reads offsets 4, 5 and 6. `begin` must not exceed `end`,
    // or this unsigned difference wraps.
    rows.reserve(end - begin);
    for (auto offset = begin; offset < end; ++offset) {
        // These are offsets in the overlay's run, not row positions in the container. A retired
        // offset has no cell left and would read as an empty value, so callers pass live ones.
        rows.push_back(overlay_cell(*owner, column_id, column_type, offset));
    }
    return decoded(owner, column_type, list_to_array(std::move(rows)), true, kind);
}

} // namespace morvenic::impl
