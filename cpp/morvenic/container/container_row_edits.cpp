// Updates and deletes of rows by position in the writable container.
#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace morvenic {

namespace {

std::out_of_range index_error(std::int64_t index, std::int64_t low, std::int64_t high)
{
    return std::out_of_range(
        fmt::format("Index {} is out of range. Allowed range is from {} to {}.", index, low, high));
}

// A single row: -n .. n-1.
std::uint64_t row_position(std::int64_t index, std::uint64_t rows)
{
    // The count is made signed before the comparison, because the index may be negative and a
    // signed-unsigned comparison would turn it into a huge value.
    const auto n = static_cast<std::int64_t>(rows);
    // With no rows the allowed range is empty, so every index is refused, 0 included.
    if (index < -n || index >= n) {
        throw index_error(index, -n, n - 1);
    }
    // With 5 rows, -5 gives 0, -1 gives 4 and 3 stays 3.
    return static_cast<std::uint64_t>(index < 0 ? n + index : index);
}

// A range bound: -(n+1) .. n, -1 being the end.
std::uint64_t bound_position(std::int64_t bound, std::uint64_t rows)
{
    const auto n = static_cast<std::int64_t>(rows);
    const auto low = n == INT64_MAX ? -n : -(n + 1);
    if (bound < low || bound > n) {
        throw index_error(bound, low, n);
    }
    // With 5 rows, -1 gives 5, one past the last row, while -6 gives 0. A bound therefore differs
    // by one from a row index of the same negative value.
    return static_cast<std::uint64_t>(bound < 0 ? n + 1 + bound : bound);
}

// Finds a column that may be edited, or throws. The name lookup, the id lookup and the cast share
// one hold of the state lock, so they see the same schema; the shared pointer keeps the column
// alive once the lock is let go.
std::shared_ptr<column> writable(data_container& container, const std::string& name)
{
    auto c = container.with_state([&] {
        const auto id = container.column_id_by_name_locked(name);
        return std::dynamic_pointer_cast<column>(container.column_by_id_locked(id));
    });
    if (c == nullptr) {
        throw heimdall::column_does_not_exist(name);
    }
    if (c->type().is_serial()) {
        throw invalid_column_value_exception(name, "Cannot update serial column values");
    }
    return c;
}

} // namespace

async::promise<void> data_container::update_row(std::int64_t row, std::string column_name, nd::array value)
{
    const auto target = writable(*this, column_name);
    try {
        // The catch below covers only what this call throws before it returns. An error that the
        // promise settles with later reaches the caller unchanged, without the column's name
        // added.
        return target->update_row(row, std::move(value));
    } catch (const base::exception& e) {
        throw invalid_column_value_exception(column_name, e.what());
    }
}

async::promise<void> data_container::update_rows(std::int64_t first, std::int64_t last, std::string column_name,
                                                 nd::array values)
{
    // A null array or a scalar counts as no rows, so it gets past the length check only when the
    // span is 0.
    const auto rows = values.is_null() || values.ndim() == 0 ? 0 : static_cast<std::uint32_t>(values.size());
    // The bounds count from the end when negative and may come in either
    // order, so the length is compared with the range they name; bounds out
    // of range are the column's to report.
    std::int64_t span = last - first;
    {
        const auto n = static_cast<std::int64_t>(row_count());
        const auto low = n == INT64_MAX ? -n : -(n + 1);
        if (first >= low && first <= n && last >= low && last <= n) {
            // With 10 rows, first -3 and last -1 become 8 and 10, a span of 2. The bounds 8 and 5
            // give 3, the same as 5 and 8.
            const auto a = first < 0 ? n + 1 + first : first;
            const auto b = last < 0 ? n + 1 + last : last;
            span = a < b ? b - a : a - b;
        }
    }
    // The length is checked before the column is looked up, so an uneven update of an unknown or
    // serial column is reported as uneven.
    if (static_cast<std::int64_t>(rows) != span) {
        throw uneven_update_exception(column_name, first, last, rows);
    }
    const auto target = writable(*this, column_name);
    try {
        return target->update_rows(first, last, std::move(values));
    } catch (const base::exception& e) {
        throw invalid_column_value_exception(column_name, e.what());
    }
}

// Starts the single-column update for each entry and joins the promises into one. No lock is held
// over the loop: each column is looked up and updated on its own.
async::promise<void> data_container::update_row(std::int64_t row, row_values values)
{
    std::vector<async::promise<void>> updates;
    for (auto& [name, value] : values) {
        updates.push_back(update_row(row, name, value));
    }
    return async::when_all(std::move(updates));
}

async::promise<void> data_container::update_rows(std::int64_t first, std::int64_t last, row_values values)
{
    std::vector<async::promise<void>> updates;
    for (auto& [name, value] : values) {
        // The length check runs again for each column, so the arrays must all fit the same range.
        updates.push_back(update_rows(first, last, name, value));
    }
    return async::when_all(std::move(updates));
}

void data_container::delete_row(std::int64_t row)
{
    // The position is turned into a row id and deleted in one hold of the lock; otherwise a change
    // from another thread could shift the positions in between.
    with_state([&] {
        const auto& held = row_ids();
        impl::row_id_range_set ids;
        ids.insert(held.row_id_at(row_position(row, held.size())));
        delete_row_ids(ids);
    });
}

void data_container::delete_rows(std::vector<std::int64_t> rows)
{
    with_state([&] {
        const auto& held = row_ids();
        const auto n = held.size();
        impl::row_id_range_set ids;
        for (const auto row : rows) {
            // All positions are resolved before anything is deleted, so they refer to the
            // numbering before the call: 0 and 1 remove the first two rows. A position out of
            // range throws here with no row deleted yet.
            ids.insert(held.row_id_at(row_position(row, n)));
        }
        delete_row_ids(ids);
    });
}

void data_container::delete_rows(std::int64_t first, std::int64_t last)
{
    with_state([&] {
        const auto& held = row_ids();
        const auto n = held.size();
        auto begin = bound_position(first, n);
        auto end = bound_position(last, n);
        if (end < begin) {
            std::swap(begin, end);
        }
        impl::row_id_range_set ids;
        // The range is half-open. With 10 rows, the bounds -1 and 7 become 10 and 7, are swapped,
        // and rows 7, 8 and 9 go; equal bounds delete nothing.
        for (auto position = begin; position < end; ++position) {
            ids.insert(held.row_id_at(position));
        }
        delete_row_ids(ids);
    });
}

// The largest count of open-block rows that a writable column has already written out, 0 when
// there is none. Below it, at least one column has the row in a datafile.
std::uint32_t data_container::written_out_high_water() const
{
    std::uint32_t highest = 0;
    for (const auto& [id, view] : columns()) {
        if (const auto* c = dynamic_cast<const column*>(view.get())) {
            highest = std::max(highest, c->written_out_count());
        }
    }
    return highest;
}

// Deletes rows by id, choosing the way by where each row lives. The caller holds the state lock.
// Updates still waiting for these rows are dropped first, in every writable column.
void data_container::delete_row_ids(const impl::row_id_range_set& ids)
{
    for (auto& [id, view] : columns()) {
        if (auto* c = dynamic_cast<column*>(view.get())) {
            c->drop_pending_updates(ids);
        }
    }
    const auto high_water = written_out_high_water();
    const auto current = row_ids().current_segment();
    const auto& runs = ids.runs();
    // Rows go from the highest id down. Deleting a row held only in memory moves later rows down,
    // so with offsets 3 and 5 to delete, taking 3 first would leave the other row at 4.
    for (auto range = runs.rbegin(); range != runs.rend(); ++range) {
        const auto [first, count] = *range;
        // Rows outside the open segment never move: they are noted for the commit and leave the
        // index at once.
        if (current == impl::row_id_index::no_segment || impl::row_id_index::segment_of(first) != current) {
            pending_deletions_.insert_range(first, first + count);
            for (std::uint64_t k = count; k > 0; --k) {
                row_ids().erase(first + k - 1);
            }
            continue;
        }
        for (std::uint64_t k = count; k > 0; --k) {
            delete_current_segment_row(first + k - 1, high_water);
        }
    }
}

void data_container::delete_current_segment_row(std::uint64_t row_id, std::uint32_t high_water)
{
    const auto offset = impl::row_id_index::offset_of(row_id);
    // If one column wrote out 100 rows and another 80, the mark is 100 and row 90 is hidden in
    // both, which keeps the columns' offsets aligned.
    if (offset < high_water) {
        // A column has the row in its datafiles: the row stays in the block
        // and is deleted at the commit.
        for (auto& [id, view] : columns()) {
            if (auto* c = dynamic_cast<column*>(view.get())) {
                c->hide_deleted_row(row_id);
            }
        }
        pending_deletions_.insert(row_id);
        row_ids().erase(row_id);
        return;
    }
    // Only memory holds the row: it leaves the block and later rows move
    // down one row.
    for (auto& [id, view] : columns()) {
        if (auto* c = dynamic_cast<column*>(view.get())) {
            c->forget_deleted_row(row_id);
        }
    }
    // The later rows took over the lower offsets, so the index gives up its last offset, not the
    // deleted one: of offsets 0 to 9, deleting 7 leaves 0 to 8.
    row_ids().pop_last_offset();
}

} // namespace morvenic
