// The reports a container derives from its columns' datafile maps and its
// row-id index: aggregated column statistics and the datafiles report.

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/statistics_aggregation.hpp"

namespace morvenic {

namespace impl {

// Returns a pointer into `data` itself, not a copy, so it is good only while that block stays in
// place. Null means the column has no block for this segment, and the callers below each decide
// what that means for their result.
const std::map<std::uint32_t, morvenic_core::datafile>* find_segment_datafiles(const column_datafiles& data,
                                                                               std::uint32_t segment) noexcept
{
    const auto found = data.blocks.find(segment);
    return found == data.blocks.end() ? nullptr : &found->second.datafiles;
}

const row_location* find_update_entry(const column_datafiles& data, std::uint64_t row_id) noexcept
{
    return data.rewritten.find(row_id);
}

// Files the deferred record under the file's path, so that `statistics_of` can find it later
// through another handle to the same path that carries no record itself. A later record for the
// same path replaces the earlier one. Files without a path are left out, as the path is the only
// key.
void data_container_base::keep_deferred_statistics(const morvenic_core::datafile& file)
{
    if (file && file->deferred && !file->path.empty()) {
        deferred_statistics_.insert_or_assign(file->path, file->deferred);
    }
}

// Looks for a record in a fixed order: the file's own deferred record, then its inline statistics,
// then the deferred record kept for its path. Whichever is chosen must still pass
// `statistics_present`, so callers get either a usable record or null. The pointer is borrowed,
// and callers must not keep it beyond their hold on the state.
const morvenic_core::column_statistics* data_container_base::statistics_of(const morvenic_core::datafile& file) const
{
    if (!file) {
        return nullptr;
    }
    const morvenic_core::column_statistics* record = &file->statistics;
    // A deferred record wins even when the inline one is present. If it turns out not to be
    // present, the result is null, with no fallback to the inline record or to the one kept by
    // path.
    if (file->deferred) {
        record = &file->deferred->get();
    } else if (!morvenic_core::statistics_present(*record)) {
        if (const auto found = deferred_statistics_.find(file->path); found != deferred_statistics_.end()) {
            record = &found->second->get();
        }
    }
    return morvenic_core::statistics_present(*record) ? record : nullptr;
}

// Gives a result with just the column name filled in when the column does not exist, when a
// datafile lacks a record or when there are no datafiles. `has_statistics` is set here only after
// a full merge, so callers must check it before reading the figures.
morvenic_core::aggregated_column_statistics
data_container_base::aggregate_column_statistics(const std::string& name) const
{
    const state_hold hold(*this);
    morvenic_core::aggregated_column_statistics result;
    result.column_name = name;
    const column_view* found = nullptr;
    for (const auto& [id, column] : columns_) {
        if (column->name() == name) {
            found = column.get();
            break;
        }
    }
    if (found == nullptr) {
        return result;
    }
    // The records are merged only once every datafile is known to carry one:
    // a partial merge would understate counts the planner trusts.
    std::vector<const morvenic_core::column_statistics*> records;
    bool complete = true;
    for (const auto& run : row_ids_.runs()) {
        const auto* files = find_segment_datafiles(found->datafile_index(), run.segment);
        // A segment with no block for this column is passed over without clearing `complete`,
        // whereas `column_value_bounds` gives up in the same case.
        if (files == nullptr) {
            continue;
        }
        for (const auto& [offset, file] : *files) {
            const auto* record = statistics_of(file);
            if (record == nullptr) {
                complete = false;
                continue;
            }
            records.push_back(record);
        }
    }
    if (!complete || records.empty()) {
        return result;
    }
    statistics_accumulator merged;
    for (const auto* record : records) {
        merge_statistics(merged, *record);
    }
    result = derive_statistics(merged, name);
    // Set after the assignment above, which replaces the whole result, including the name given
    // earlier; that is why the name is passed to `derive_statistics` again.
    result.has_statistics = true;
    return result;
}

namespace {

// Whether the datafiles of a segment hold every offset of [start, end).
bool covers(const std::map<std::uint32_t, morvenic_core::datafile>& files, std::uint64_t start, std::uint64_t end)
{
    // `next` is the first offset not yet shown to be held. With files at 0 (100 rows) and 100 (50
    // rows), the range [20, 150) moves `next` from 20 to 100 to 150 and succeeds; [20, 160) stops
    // at 150, where no file goes further, and fails. An empty range counts as covered.
    std::uint64_t next = start;
    while (next < end) {
        // The entry before `upper_bound` is the last file starting at or before `next`, the only
        // one looked at for that offset.
        auto after = files.upper_bound(static_cast<std::uint32_t>(next));
        if (after == files.begin()) {
            return false;
        }
        const auto& [offset, file] = *std::prev(after);
        if (!file) {
            return false;
        }
        // A negative row count is taken as 0; cast unclamped, it would become a huge end and seem
        // to cover everything.
        const auto file_end =
            static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(std::max(file.row_count(), 0));
        // Besides detecting a gap, this makes `next` grow on each pass, so the loop ends.
        if (file_end <= next) {
            return false;
        }
        next = file_end;
    }
    return true;
}

// The column of that name when all its values lie in its insert datafiles
// (a rewritten row's new value is in no insert datafile's record); null
// otherwise.
const column_view* column_of_insert_datafiles(const std::map<std::uint32_t, std::shared_ptr<column_view>>& columns,
                                              const std::string& name)
{
    // Columns are keyed by id, so the name needs a scan. The first match decides: if it has
    // rewritten rows the answer is null, and no further column is tried.
    for (const auto& [id, column] : columns) {
        if (column->name() == name) {
            return column->datafile_index().rewritten.size == 0 ? column.get() : nullptr;
        }
    }
    return nullptr;
}

} // namespace

// Answers only when every listed row lies in a datafile with a complete record; one doubtful file
// makes the whole answer empty. An empty result therefore means "not known" or "no non-null
// value", never "no rows match".
std::optional<morvenic_core::column_value_bounds>
data_container_base::column_value_bounds(const std::string& name) const
{
    const state_hold hold(*this);
    // Uncommitted rows and values are in no datafile's record.
    if (!state_is_committed()) {
        return std::nullopt;
    }
    const auto* found = column_of_insert_datafiles(columns_, name);
    if (found == nullptr) {
        return std::nullopt;
    }
    // The bounds found before serve the runs they were found over while no
    // change but runs of new blocks came since (the same state, most
    // often): the records of a datafile never change. Only the runs added
    // are looked at. What was not known is looked for again, as a record
    // kept later may answer it.
    auto& memo = found->value_bounds_memo();
    const auto& runs = row_ids_.runs();
    std::optional<double> low;
    std::optional<double> high;
    std::uint64_t nulls = 0;
    std::size_t first_run = 0;
    // If the memo covers 3 runs and there are now 5, the loop starts at run 3 with the old bounds
    // and null count as its seed. With no new runs it does not execute at all. Any difference in
    // either stamp starts again from run 0 with empty bounds.
    if (memo.known && memo.append_stamp == row_ids_.append_stamp() && memo.blocks_stamp == found->blocks_stamp() &&
        memo.runs <= runs.size()) {
        first_run = memo.runs;
        low = memo.low;
        high = memo.high;
        nulls = memo.nulls;
    }
    for (std::size_t r = first_run; r < runs.size(); ++r) {
        const auto& run = runs[r];
        const auto* files = find_segment_datafiles(found->datafile_index(), run.segment);
        if (files == nullptr) {
            return std::nullopt;
        }
        for (const auto& [start, length] : run.intervals) {
            if (!covers(*files, start, static_cast<std::uint64_t>(start) + length)) {
                return std::nullopt;
            }
        }
        // Whole files are counted, including rows outside the run's intervals, so the bounds may
        // be wider than the listed rows need, and a null may be reported that no listed row holds.
        for (const auto& [offset, file] : *files) {
            const auto* found_record = statistics_of(file);
            if (found_record == nullptr) {
                return std::nullopt;
            }
            const auto& record = *found_record;
            // A record computed to the end counts every row of its file, and
            // has bounds whenever it saw a value.
            if (record.row_count != static_cast<std::uint64_t>(std::max(file.row_count(), 0))) {
                return std::nullopt;
            }
            nulls += record.null_count;
            // An all-null file adds to the null count but has no bounds to give. A file of 0 rows
            // passes here too, as 0 equals 0.
            if (record.row_count == record.null_count) {
                continue;
            }
            if (!record.min_value || !record.max_value) {
                return std::nullopt;
            }
            low = low ? std::min(*low, *record.min_value) : *record.min_value;
            high = high ? std::max(*high, *record.max_value) : *record.max_value;
        }
    }
    // Reached only when every run was resolved; the early returns leave the previous memo as it
    // was. A column with nulls alone is remembered too, with `low` and `high` empty, so the next
    // call need not read its files again.
    memo = {true, row_ids_.append_stamp(), found->blocks_stamp(), runs.size(), low, high, nulls};
    if (!low || !high) {
        return std::nullopt;
    }
    return morvenic_core::column_value_bounds{*low, *high, nulls != 0};
}

// Cuts the row positions into consecutive half-open ranges, one per stretch of a datafile or gap.
// Unlike `column_value_bounds`, a missing or partial record spoils just its own range, which is
// marked not known. It reads the inline statistics directly and does not look in
// `deferred_statistics_`.
std::optional<std::vector<position_value_range>> data_container_base::column_value_ranges(const std::string& name) const
{
    const state_hold hold(*this);
    if (!state_is_committed()) {
        return std::nullopt;
    }
    const auto* found = column_of_insert_datafiles(columns_, name);
    if (found == nullptr) {
        return std::nullopt;
    }
    std::vector<position_value_range> ranges;
    const auto unknown = [&ranges](std::uint64_t first, std::uint64_t end) {
        if (first < end) {
            ranges.push_back({first, end, 0.0, 0.0, false, false});
        }
    };
    for (const auto& run : row_ids_.runs()) {
        const auto* files = find_segment_datafiles(found->datafile_index(), run.segment);
        std::uint64_t position = run.first_position;
        for (const auto& [start, length] : run.intervals) {
            const std::uint64_t end = std::uint64_t{start} + length;
            // Turns a segment offset into a row position. With `first_position` 1000 and intervals
            // (0, 100) and (150, 50), offset 160 falls in the second, where `position` is 1100,
            // giving 1110. `position` is captured by reference and must not move until the
            // interval is finished.
            const auto at = [&](std::uint64_t offset) { return position + (offset - start); };
            std::uint64_t offset = start;
            while (offset < end) {
                if (files == nullptr) {
                    unknown(at(offset), at(end));
                    break;
                }
                const auto after = files->upper_bound(static_cast<std::uint32_t>(offset));
                // Where a gap at `offset` would end: the start of the next file, cut to the
                // interval. It is always past `offset`, so skipping to it makes progress.
                const std::uint64_t next_file =
                    after == files->end() ? end : std::min<std::uint64_t>(end, after->first);
                if (after == files->begin()) {
                    unknown(at(offset), at(next_file));
                    offset = next_file;
                    continue;
                }
                const auto& [file_offset, file] = *std::prev(after);
                const std::uint64_t rows =
                    file ? static_cast<std::uint64_t>(std::max<std::int64_t>(file.row_count(), 0)) : 0;
                const std::uint64_t file_end = std::uint64_t{file_offset} + rows;
                // The preceding file ends before this offset. For interval [0, 100) with 40-row
                // files at 0 and 60, the ranges are [0, 40) from the first file, [40, 60) not
                // known and [60, 100) from the second.
                if (!file || file_end <= offset) {
                    unknown(at(offset), at(next_file));
                    offset = next_file;
                    continue;
                }
                const std::uint64_t stop = std::min(end, file_end);
                position_value_range range{at(offset), at(stop), 0.0, 0.0, false, false};
                if (file.has_statistics()) {
                    const auto& record = file->statistics;
                    // Only a record computed to the end of its file vouches
                    // for every row of it.
                    if (record.row_count == rows) {
                        // `rows` is above 0 here, so equal counts do mean that every value is
                        // null. The bounds below are those of the whole file, even when the range
                        // takes in only part of it.
                        if (record.null_count == record.row_count) {
                            range.known = true;
                            range.all_null = true;
                        } else if (record.min_value && record.max_value) {
                            range.known = true;
                            range.min_value = *record.min_value;
                            range.max_value = *record.max_value;
                        }
                    }
                }
                ranges.push_back(range);
                offset = stop;
            }
            position += length;
        }
    }
    return ranges;
}

// Builds one entry per column name, even for a column without datafiles. If two columns shared a
// name, the one with the higher id would replace the other.
datafiles_report_map data_container_base::datafiles_report() const
{
    const state_hold hold(*this);
    datafiles_report_map report;
    for (const auto& [id, column] : columns_) {
        column_datafiles_info info;
        const auto& data = column->datafile_index();
        for (const auto& run : row_ids_.runs()) {
            const auto* files = find_segment_datafiles(data, run.segment);
            if (files == nullptr) {
                continue;
            }
            for (const auto& [offset, file] : *files) {
                if (!file) {
                    continue;
                }
                const auto start = run.first_position + static_cast<std::uint64_t>(offset);
                const auto rows = static_cast<std::int64_t>(file.row_count());
                info.insert_datafiles.push_back({file->path, start, start + static_cast<std::uint64_t>(rows)});
            }
        }
        // The pass below makes a lookup for each row, so columns without rewritten rows skip it.
        if (data.rewritten.size != 0) {
            // The runs and their intervals list the row ids in position
            // order, so one pass visits every position once.
            std::map<std::string, icm::vector<std::uint64_t>> by_file;
            for (const auto& run : row_ids_.runs()) {
                std::uint64_t position = run.first_position;
                for (const auto& [start, length] : run.intervals) {
                    for (std::uint32_t i = 0; i < length; ++i, ++position) {
                        const auto row_id = row_id_index::make_row_id(run.segment, start + i);
                        if (const auto* entry = find_update_entry(data, row_id)) {
                            // Positions count listed rows, not offsets: with `first_position` 200
                            // and intervals (0, 3) and (10, 2), offset 11 is position 204. A
                            // rewritten value without a datafile is still reported, under an empty
                            // file name.
                            by_file[entry->file ? entry->file->path : std::string()].push_back(position);
                        }
                    }
                }
            }
            for (auto& [filename, offsets] : by_file) {
                info.update_datafiles.push_back({filename, std::move(offsets)});
            }
        }
        report.insert_or_assign(column->name(), std::move(info));
    }
    return report;
}

} // namespace impl

} // namespace morvenic
