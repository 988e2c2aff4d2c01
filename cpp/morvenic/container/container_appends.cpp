// Row appends of the writable container: checks against the schema,
// defaults for absent columns, conversion of every value through its column
// type, then row ids in the current segment and the rows queued in the
// columns.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/column/column_convert_context.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holder.hpp"
#include "morvenic/wal/wal_overlay.hpp"
#include "morvenic_core/conversion/json_text_check.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kinds/repeated_array.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic {

namespace {

using converted_value = std::pair<std::uint32_t, nd::array>;

// Reads on from a method name, hence the leading space. append_row and append_rows put their own
// name before it; fold_staged_rows is not refused this way.
constexpr std::string_view overlay_refusal =
    " cannot be used while a dataset-WAL read overlay is installed on this handle; publish via "
    "publish_wal_insert, or use a handle with the WAL flag off";

// Schema positions of the absent columns that take their default.
std::vector<std::size_t> absent_columns(const heimdall::schema_view& schema, const data_container::row_values& given)
{
    // Columns come out in schema order. Names in the given rows that the schema lacks are not
    // noticed here; the lookup by name in start_conversion or check_append_columns refuses them.
    std::vector<std::size_t> absent;
    bool has_serial = false;
    for (const auto& definition : schema) {
        has_serial = has_serial || definition.type.is_serial();
    }
    // With as many values as columns and no serial column there is nothing to fill in, so the
    // names are not compared. For columns a and b and values for a and x this returns an empty
    // list, and x fails later at its lookup.
    if (given.size() == schema.size() && !has_serial) {
        return absent;
    }
    for (std::size_t i = 0; i < schema.size(); ++i) {
        const auto& definition = schema[i];
        const bool present = given.contains(definition.name);
        if (definition.type.is_serial()) {
            // A serial column counts as absent on each append, default or not, so a value given
            // for it is an error rather than an override.
            if (present) {
                throw invalid_column_value_exception(definition.name, "Cannot provide values for serial column");
            }
            absent.push_back(i);
        } else if (!present) {
            // Past this point an absent column without a default can only be a serial one; both
            // append methods rely on that when they substitute 0.
            if (!definition.default_value) {
                throw column_missing_append_value_exception(definition.name);
            }
            absent.push_back(i);
        }
    }
    return absent;
}

// One value of a row, or the rows of one column, as they are checked and
// converted. Defaults were checked once, when their column was added.
struct conversion_kind {
    // Null for defaults. start_conversion then skips the index holder's check_rows as well, not
    // just this function.
    void (*check)(const morvenic_core::type&, const nd::array&);
    // Whether the value is one row (else a batch of rows).
    bool one_row;
    // The context is a raw pointer, so whoever calls this keeps the context alive until the
    // promise settles.
    async::promise<nd::array> (*convert)(const morvenic_core::type&, nd::array, morvenic_core::convert_context*);
};

constexpr conversion_kind sample_conversion{morvenic_core::check_json_text_sample, true, morvenic_core::convert_sample};
constexpr conversion_kind batch_conversion{morvenic_core::check_json_text_batch, false, morvenic_core::convert_batch};
constexpr conversion_kind default_sample_conversion{nullptr, true, morvenic_core::convert_sample};
constexpr conversion_kind default_batch_conversion{nullptr, false, morvenic_core::convert_batch};

// Starts one conversion, mapping synchronous refusals to the column's
// errors.
async::promise<converted_value> start_conversion(impl::data_container_base& container, const std::string& name,
                                                 nd::array value, const conversion_kind& kind,
                                                 const std::shared_ptr<storage::writer>& link_staging = nullptr)
{
    // The handlers below cover what is thrown during this call, the lookup, the checks and the
    // start of the conversion. They turn it into errors that carry the column's name.
    try {
        const auto id = container.column_id_by_name_locked(name);
        const auto& column = container.column_by_id_locked(id);
        if (kind.check != nullptr) {
            kind.check(column->type(), value);
            // Rows the column's index could never take are refused now,
            // not by every later build.
            if (const auto* holder = dynamic_cast<const impl::index_holder*>(column->holder().get())) {
                holder->check_rows(value, kind.one_row);
            }
        }
        // Held by shared pointer because a pending conversion uses it after this function has
        // returned; the continuation below captures it for that reason alone.
        auto context = impl::make_column_context(container, id);
        if (link_staging) {
            context->stage_linked_data_in(link_staging);
        }
        auto converting = kind.convert(column->type(), std::move(value), context.get());
        // A conversion that is already done stays a settled promise instead of gaining a
        // continuation. append_rows_folding tests for exactly this when it decides whether it can
        // store the rows at once.
        if (converting.holds_value()) {
            return async::make_fulfilled_promise(converted_value{id, converting.get()});
        }
        return std::move(converting)
            .then(
                [context, id](nd::array converted) {
                    return converted_value{id, std::move(converted)};
                },
                async::continuation_target::any_thread());
    } catch (const std::out_of_range&) {
        // Out of range is read as a failed lookup of the name, so the caller learns which column
        // does not exist.
        throw heimdall::column_does_not_exist(name);
    } catch (const nd::exception& e) {
        throw invalid_column_value_exception(name, e.what());
    } catch (const morvenic_core::exception& e) {
        throw invalid_column_value_exception(name, e.what());
    }
}

// A scalar has no dimension to count and stands for one row: the number 5 gives 1, an array of
// three rows gives 3.
std::uint64_t rows_of(const nd::array& value)
{
    return value.ndim() == 0 ? 1 : value.size();
}

// The rows every column holds (1 without columns); `uneven_columns_exception`
// when two differ.
std::uint64_t even_rows(const data_container::row_values& rows)
{
    if (rows.empty()) {
        return 1;
    }
    // The first column sets the expected count and the others are compared with it, so the
    // exception names that column and the first one that differs.
    const auto& [first_name, first_value] = *rows.begin();
    const auto n = rows_of(first_value);
    for (const auto& [name, value] : rows) {
        const auto count = rows_of(value);
        if (count != n) {
            throw uneven_columns_exception(first_name, name, static_cast<std::int64_t>(n),
                                           static_cast<std::int64_t>(count));
        }
    }
    return n;
}

} // namespace

// Works in two holds of the state lock. The first checks the row and starts a conversion for each
// column; the second, once all conversions are done, takes a row id and queues the values. The
// lock is free in between, so columns are passed on by id and looked up again.
async::promise<void> data_container::append_row(row_values row)
{
    std::vector<async::promise<converted_value>> conversions;
    with_state([&] {
        if (overlay_installed()) {
            throw morvenic::exception(std::string("append_row").append(overlay_refusal));
        }
        const auto schema = table_schema().view();
        const auto absent = absent_columns(*schema, row);
        for (auto& [name, value] : row) {
            conversions.push_back(start_conversion(*this, name, value, sample_conversion));
        }
        // Defaults go through the same conversion as given values but without the checks. Only a
        // serial column can lack a default here, and it starts from 0.
        for (const auto position : absent) {
            const auto& definition = (*schema)[position];
            conversions.push_back(start_conversion(*this, definition.name,
                                                   definition.default_value.value_or(nd::array(std::int64_t{0})),
                                                   default_sample_conversion));
        }
    });
    // The continuations hold this pointer, which keeps the container alive until the row is
    // stored.
    auto self = std::static_pointer_cast<data_container>(base_handle());
    return async::when_all(std::move(conversions), self->steps_target())
        .then(
            [self](std::vector<converted_value> converted) {
                return self->post_locked([self, values = std::move(converted)]() mutable {
                    // Columns are looked up before the row ids change, so a lookup that throws
                    // leaves no row id without values.
                    std::vector<column*> targets;
                    targets.reserve(values.size());
                    for (const auto& [id, value] : values) {
                        targets.push_back(self->writable_column_by_id_locked(id));
                    }
                    auto& ids = self->row_ids();
                    if (ids.current_segment() == impl::row_id_index::no_segment) {
                        ids.open_segment();
                    }
                    // The last run is the current segment's and is extended in place; the cast is
                    // needed because the runs are handed out const.
                    auto& run = const_cast<impl::row_id_run&>(ids.runs().back());
                    // The new row takes the half-open range from the end of the open block: with
                    // an end of 7 it gets offset 7 and the range ends at 8.
                    const auto offset = self->open_block_end();
                    ids.insert_range(run, offset, offset + 1);
                    for (std::size_t i = 0; i < values.size(); ++i) {
                        targets[i]->append_value(std::move(values[i].second));
                    }
                    // Flushing waits until every column has its value, so no column is written
                    // while another still lacks the row.
                    if (self->flush_on_append()) {
                        for (auto* target : targets) {
                            target->flush_pending(false);
                        }
                    }
                });
            },
            self->steps_target());
}

// Without an entry to fold, the shared path refuses to run while an overlay is installed.
async::promise<void> data_container::append_rows(row_values rows)
{
    return append_rows_folding(std::move(rows), {});
}

// Stores rows that the overlay already shows under this entry. The key lets the append run with
// the overlay installed and names what to retire afterwards.
async::promise<void> data_container::fold_staged_rows(row_values rows, impl::wal_key entry)
{
    return append_rows_folding(std::move(rows), entry);
}

// Common path of append_rows and fold_staged_rows. It checks the rows and starts the conversions
// under the lock, then stores all batches in one later hold of it. When a key is given, the stored
// rows replace that overlay entry within the same hold.
async::promise<void> data_container::append_rows_folding(row_values rows, std::optional<impl::wal_key> folded)
{
    std::vector<async::promise<converted_value>> conversions;
    bool defaults_used = false;
    std::uint64_t n = 1;
    with_state([&] {
        if (!folded && overlay_installed()) {
            throw morvenic::exception(std::string("append_rows").append(overlay_refusal));
        }
        const auto schema = table_schema().view();
        const auto absent = absent_columns(*schema, rows);
        // Settles the row count before any conversion starts, since the defaults below are
        // repeated to that length. It is 1 when no column is given, so an empty append to a table
        // with defaults adds one row of them.
        n = even_rows(rows);
        for (auto& [name, value] : rows) {
            conversions.push_back(start_conversion(*this, name, value, batch_conversion));
        }
        for (const auto position : absent) {
            const auto& definition = (*schema)[position];
            // One default stands for the whole column: with n of 1000 the single value is
            // presented as 1000 rows.
            auto repeated =
                nd::impl::make_dynamic_repeated_array(definition.default_value.value_or(nd::array(std::int64_t{0})), n);
            conversions.push_back(
                start_conversion(*this, definition.name, std::move(repeated), default_batch_conversion));
        }
        defaults_used = !absent.empty();
    });
    auto self = std::static_pointer_cast<data_container>(base_handle());
    // True only for a schema without columns: any column would either be given, be filled in as
    // absent or have thrown.
    const bool no_columns = rows.empty() && !defaults_used;
    // Used by both ways out below, at once or after the join, so the checks and the order of steps
    // are the same in each.
    auto store = [self, n, no_columns, folded](std::vector<converted_value> converted) {
        return self->post_locked([self, n, no_columns, folded, values = std::move(converted)]() mutable {
            // Every batch is checked before a row id is handed out, so a batch
            // that a column cannot take leaves all columns as they were.
            std::vector<column*> targets;
            targets.reserve(values.size());
            for (const auto& [id, batch] : values) {
                if (batch.is_null()) {
                    throw nd::invalid_operation("Null array");
                }
                if (batch.ndim() == 0) {
                    throw nd::invalid_operation("Can't get size of scalar array.");
                }
                // The count was taken before conversion, so it is compared again with what the
                // conversion returned.
                if (batch.size() != n) {
                    throw uneven_columns_exception(self->column_by_id_locked(values.front().first)->name(),
                                                   self->column_by_id_locked(id)->name(), static_cast<std::int64_t>(n),
                                                   static_cast<std::int64_t>(batch.size()));
                }
                targets.push_back(self->writable_column_by_id_locked(id));
            }
            // The overlay's run stays last: the stored rows' runs change
            // without it, and it returns, less the folded entry's rows, in
            // this same hold of the lock.
            std::optional<impl::overlay_run_set_aside> aside;
            if (folded) {
                aside.emplace(*self);
            }
            auto& ids = self->row_ids();
            if (ids.current_segment() == impl::row_id_index::no_segment) {
                ids.open_segment();
            }
            // There is nothing to store and no row id is handed out, though the segment is open by
            // now. A folded entry is still retired.
            if (no_columns) {
                if (aside) {
                    aside->retire(*folded);
                }
                return;
            }
            auto& run = const_cast<impl::row_id_run&>(ids.runs().back());
            const auto offset = self->open_block_end();
            // The batch takes consecutive offsets: n of 3 at offset 10 gives rows 10, 11 and 12,
            // and the range ends at 13.
            ids.insert_range(run, offset, offset + static_cast<std::uint32_t>(n));
            const bool flush = self->flush_on_append();
            // Switched off while the columns take their batches, and put back on success and on
            // error alike. The flush follows below, once all columns hold their rows.
            self->set_flush_on_append(false);
            try {
                for (std::size_t i = 0; i < values.size(); ++i) {
                    targets[i]->append_batch(values[i].second);
                }
            } catch (...) {
                self->set_flush_on_append(flush);
                throw;
            }
            self->set_flush_on_append(flush);
            if (flush) {
                for (auto* target : targets) {
                    target->flush_pending(false);
                }
            }
            if (aside) {
                aside->retire(*folded);
            }
        });
    };
    // Values the column types take as they are are converted by the time
    // their conversions return: where the rows would be stored next (the
    // main queue, or any thread for an unshared container), they are stored
    // at once instead of through a join of settled promises.
    if ((self->is_unshared() || async::is_main_thread()) &&
        std::all_of(conversions.begin(), conversions.end(),
                    [](const async::promise<converted_value>& p) { return p.holds_value(); })) {
        // Reports errors through the promise, as the joined path does, so a caller handles a
        // failed store in one way only.
        try {
            std::vector<converted_value> converted;
            converted.reserve(conversions.size());
            for (auto& conversion : conversions) {
                converted.push_back(conversion.get());
            }
            return store(std::move(converted));
        } catch (...) {
            return async::make_error_promise<void>(std::current_exception());
        }
    }
    return async::when_all(std::move(conversions), self->steps_target()).then(std::move(store), self->steps_target());
}

// Makes the checks an append would make on names, absent columns and row counts, without
// converting or storing. The results are dropped; only the exceptions matter. Names come first
// because absent_columns can return without comparing them.
void data_container::check_append_columns(const row_values& rows)
{
    with_state([&] {
        for (const auto& [name, value] : rows) {
            (void)column_id_by_name_locked(name);
        }
        (void)absent_columns(*table_schema().view(), rows);
        (void)even_rows(rows);
    });
}

// Converts the rows of one column as append_rows would, with the same checks, but returns them
// instead of storing them. A given staging writer is handed to the conversion context for linked
// data.
async::promise<nd::array> data_container::converted_column_rows(const std::string& name, nd::array rows,
                                                                std::shared_ptr<storage::writer> link_staging)
{
    // The lock is held only to look up the column and start the conversion, not while it runs.
    auto conversion =
        with_state([&] { return start_conversion(*this, name, std::move(rows), batch_conversion, link_staging); });
    return std::move(conversion)
        .then([](converted_value converted) { return std::move(converted.second); },
              async::continuation_target::any_thread());
}

} // namespace morvenic
