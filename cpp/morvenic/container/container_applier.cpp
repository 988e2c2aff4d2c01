/*
 * Replays logged operations onto a data container's in-memory state, changing its schema, columns,
 * row ids, index holders and sequence values together. Operations have to arrive in log order: a
 * column must exist before blocks, updates or indexes name it, and deletions look for rows that
 * earlier blocks added. Row ids in deletions and updates may be out of date, so they first pass
 * through the container's heavy remaps or, failing those and if reverts are tolerated, through a
 * filter for segments that are gone. The state lock must be held throughout.
 */
#include "morvenic/container/container_applier.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvenic/column/column_datafiles.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holder_factory.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"
#include "storage/linked/link_storage_provider.hpp"

namespace morvenic::impl {

namespace {

// At most one of the three readers is set. A null dataset or another service leaves all of them
// null.
std::shared_ptr<storage::reader> default_link_provider(const std::shared_ptr<storage::reader>& dataset)
{
    // Links into the dataset's own cloud account are read with its
    // credentials; every other link goes to the provider's own readers, so
    // absolute paths and file:// URLs read as the whole URL names them.
    std::shared_ptr<storage::reader> s3;
    std::shared_ptr<storage::reader> gcs;
    std::shared_ptr<storage::reader> azure;
    const auto service = dataset ? dataset->cloud_service() : std::string_view();
    if (service == "s3") {
        s3 = dataset;
    } else if (service == "gcs") {
        gcs = dataset;
    } else if (service == "azure") {
        azure = dataset;
    }
    return std::make_shared<client::link_storage_provider>(std::move(s3), std::move(gcs), std::move(azure));
}

// Visits ids in run order, expanding each run: first 10 with count 3 visits 10, 11 and 12.
template <typename Set>
void for_each_id(const Set& ids, const auto& visit)
{
    for (const auto& [first, count] : ids.runs()) {
        for (std::uint64_t k = 0; k < count; ++k) {
            visit(first + k);
        }
    }
}

} // namespace

void container_applier::add_block(add_block_op& op)
{
    container_.expect_state_lock();
    const auto& column = container_.column_by_id_locked(op.columnId);
    // Several columns can bring data for the same block, but its rows are counted once: the first
    // operation adds the run and the later ones find the block registered. The current segment is
    // left out because it already has its run.
    if (op.blockId != container_.row_ids_.current_segment() &&
        !container_.row_ids_.segment_registry().contains(op.blockId)) {
        container_.row_ids_.add_run(op.blockId, static_cast<std::uint32_t>(op.row_count));
    }
    if (column->type().is_sequence()) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
        for (const auto& file : op.datafiles) {
            // Entries are taken up to the first file without sequence data; those gathered before
            // it still count.
            if (!file || !file->sequence) {
                break;
            }
            for (const auto& entry : file->sequence->sequences) {
                runs.emplace_back(entry.count, entry.last);
            }
        }
        if (!runs.empty()) {
            auto& values = column->sequence_values();
            if (!values) {
                values.emplace();
            }
            // The last entry's position is inclusive and counted from the start of the block, so
            // one more than it is the number of values to come.
            values->reserve(values->size() + runs.back().second + 1);
            // Each entry repeats its value up to its last row, and the counter runs on across
            // files. Entries of value 2 up to row 1 and value 5 up to row 2 append 2, 2, 5.
            std::uint64_t next = 0;
            for (const auto& [value, last] : runs) {
                for (; next <= last; ++next) {
                    values->push_back(value);
                }
            }
        }
    }
    // The same registration as a column's flush makes for its new files. A
    // block new to the column leaves the blocks it held as they were, which
    // the tables of its stored rows are extended by.
    if (column->datafile_index().blocks.contains(op.blockId)) {
        column->note_values_changed();
    } else {
        column->note_block_added();
    }
    // Comes after the test above, which asks whether the column held the block before this
    // operation.
    register_datafiles(column->datafile_index(), op.blockId, 0, op.datafiles);
}

// The four kinds of index block differ only in type here; the container applies them all through
// one method.
void container_applier::add_clustered_block(add_clustered_block_op& op)
{
    container_.apply_index_block(op);
}

void container_applier::add_inverted_block(add_inverted_block_op& op)
{
    container_.apply_index_block(op);
}

void container_applier::add_matrix_block(add_matrix_block_op& op)
{
    container_.apply_index_block(op);
}

void container_applier::add_json_block(add_json_block_op& op)
{
    container_.apply_index_block(op);
}

// Returns the column with this id, making it if needed. An existing column is kept with its type
// and only takes the new name.
std::shared_ptr<column_view> container_applier::add_column(std::uint32_t id, const std::string& name,
                                                           const morvenic_core::type& column_type)
{
    container_.expect_state_lock();
    // A default provider is installed only when the container has neither a credentials key nor a
    // provider, so a provider set earlier is not replaced.
    if (column_type.is_link() && !container_.creds_key_ && !container_.link_provider_.load()) {
        container_.link_provider_.store(default_link_provider(container_.dataset_reader()));
    }
    auto it = container_.columns_.find(id);
    if (it == container_.columns_.end()) {
        it = container_.columns_.emplace(id, container_.make_column(id, column_type)).first;
    }
    it->second->set_name(name);
    const auto implicit = implicit_index_type(column_type);
    if (implicit && !it->second->holder()) {
        // A column whose implicit index cannot be created must not stay behind half made, so both
        // its schema entry and the column are removed before the error goes on.
        try {
            create_index_holder(it->second, *implicit);
        } catch (const morvenic::invalid_index_creation&) {
            container_.schema_.remove(id);
            container_.columns_.erase(id);
            throw;
        }
    }
    return container_.columns_.at(id);
}

void container_applier::create_column(create_column_op& op)
{
    container_.expect_state_lock();
    // The schema entry is made first; add_column removes it again if the implicit index is
    // refused.
    container_.schema_.add(op.id, op.name, op.type, op.default_value);
    const auto column = add_column(op.id, op.name, op.type);
    column->set_name(op.name);
}

void container_applier::rename_column(rename_column_op& op)
{
    // Looking up the column first means that a failed lookup leaves the schema as it was.
    const auto& column = container_.column_by_id_locked(op.id);
    container_.schema_.rename(op.id, op.name);
    column->set_name(op.name);
}

void container_applier::drop_column(drop_column_op& op)
{
    container_.expect_state_lock();
    container_.schema_.remove(op.id);
    container_.columns_.erase(op.id);
}

void container_applier::create_index(create_index_op& op)
{
    const auto& column = container_.column_by_id_locked(op.columnId);
    // A column has one holder, and an existing one wins, the implicit one included. The operation
    // is then ignored without an error.
    if (!column->holder()) {
        create_index_holder(column, op.indexType);
    }
}

void container_applier::drop_index(drop_index_op& op)
{
    // With the holder gone, a later create_index on this column takes effect again.
    container_.column_by_id_locked(op.columnId)->set_holder(nullptr);
}

// Keeps the ids whose segment the row ids still know. The test is by segment, so an id stays even
// if its own row was deleted. However many ids are dropped, one warning with their number goes
// into the report.
row_id_range_set container_applier::filter_reverted(const row_id_range_set& ids)
{
    row_id_range_set kept;
    std::uint64_t dropped = 0;
    for_each_id(ids, [&](std::uint64_t id) {
        if (container_.row_ids_.has_segment(row_id_index::segment_of(id))) {
            kept.insert(id);
        } else {
            ++dropped;
        }
    });
    if (dropped != 0) {
        container_.report_.push_back({integrity_issue::warning, "reverted_reference",
                                      "Dropped an op referencing rows removed by a revert",
                                      std::to_string(dropped) + " row id(s)"});
    }
    return kept;
}

// Every caller erases the ids from the row ids first, so positions are looked up among the rows
// that remain.
void container_applier::drop_sequence_values(const row_id_range_set& ids)
{
    for (auto& [id, column] : container_.columns_) {
        auto& values = column->sequence_values();
        if (!column->type().is_sequence() || !values) {
            continue;
        }
        for_each_id(ids, [&](std::uint64_t row_id) {
            if (container_.row_ids_.lower_bound(row_id) == nullptr) {
                return;
            }
            const auto position = container_.row_ids_.position_of(row_id);
            // The list can be shorter than the rows, as add_block stops at a file without sequence
            // data; positions past its end are skipped.
            if (position < values->size()) {
                values->erase(values->begin() + static_cast<std::ptrdiff_t>(position));
            }
        });
    }
}

void container_applier::delete_rows(delete_rows_op& op)
{
    container_.expect_state_lock();
    const auto& ids = op.rowIds;
    // Remaps take precedence over revert tolerance. Each id is replaced by the one its row has
    // now, and ids whose row was not kept are left out; if none remain, the deletion has no
    // effect.
    if (!container_.heavy_remaps_.empty()) {
        row_id_range_set mapped;
        for_each_id(ids, [&](std::uint64_t id) {
            const auto [to, kept] = container_.map_through_heavy_remaps(id);
            if (kept) {
                mapped.insert(to);
            }
        });
        if (mapped.empty()) {
            return;
        }
        container_.row_ids_.erase(mapped);
        drop_sequence_values(mapped == ids ? ids : mapped);
        return;
    }
    if (!container_.revert_tolerance_) {
        container_.row_ids_.erase(ids);
        drop_sequence_values(ids);
        return;
    }
    // Only ids in segments that still exist are erased; the others are counted in the report
    // instead of failing the replay.
    const auto kept = filter_reverted(ids);
    if (kept == ids) {
        container_.row_ids_.erase(ids);
        drop_sequence_values(ids);
        return;
    }
    if (!kept.empty()) {
        container_.row_ids_.erase(kept);
    }
    drop_sequence_values(kept);
}

void container_applier::resize_embedding(resize_embedding_op& op)
{
    const auto& column = container_.column_by_id_locked(op.columnId);
    const auto current = column->type();
    // Throws for a column that is not an embedding, before the column or the schema is changed.
    // The element type and index setting carry over; only the size is new.
    const auto& embedding = std::get<morvenic_core::embedding_type>(current.value());
    const auto resized = morvenic_core::type::make_embedding(op.size, embedding.element_type.dtype(), embedding.index);
    column->set_type(resized);
    container_.schema_.set_type(op.columnId, resized);
}

void container_applier::convert_to_embedding(convert_to_embedding_op& op)
{
    const auto& column = container_.column_by_id_locked(op.columnId);
    const auto converted =
        morvenic_core::type::make_embedding(op.size, column->type().element_type().dtype(),
                                            static_cast<morvenic_core::morvenic_index_type::type>(op.indexType));
    // The column and the schema each keep the type, so both have to be set.
    column->set_type(converted);
    container_.schema_.set_type(op.columnId, converted);
}

// Hands the column either the operation as logged or a copy with corrected row ids. The logged
// operation itself is not modified.
void container_applier::update_data(update_data_op& op)
{
    const auto& column = container_.column_by_id_locked(op.columnId);
    const bool sequence = column->type().is_sequence();
    if (!container_.heavy_remaps_.empty()) {
        row_id_range_set mapped;
        bool changed = false;
        bool dropped = false;
        bool ordered = true;
        std::uint64_t previous = 0;
        bool first = true;
        for_each_id(op.rowIds, [&](std::uint64_t id) {
            const auto [to, kept] = container_.map_through_heavy_remaps(id);
            if (!kept) {
                dropped = true;
                changed = true;
                return;
            }
            changed = changed || to != id;
            // Stays true while the new ids rise in step with the old ones: 5 and 6 moving to 20
            // and 10 turn it false at the second id.
            ordered = ordered && (first || to > previous);
            previous = to;
            first = false;
            mapped.insert(to);
        });
        // The mapped set shows neither which ids were dropped nor their old order: 5 and 6 moved
        // to 20 and 10 come out as 10, 20. So outside sequence columns a dropped or reordered id
        // means that the column gets the logged ids, as it does when no id changed.
        if (!changed || (!sequence && (dropped || !ordered))) {
            column->apply_update(op);
        } else {
            update_data_op copy(std::move(mapped), op.datafile, op.columnId);
            column->apply_update(copy);
        }
        return;
    }
    // Reverted ids are filtered only for sequence columns; other columns receive the operation
    // whole.
    if (!container_.revert_tolerance_ || !sequence) {
        column->apply_update(op);
        return;
    }
    auto kept = filter_reverted(op.rowIds);
    if (kept == op.rowIds) {
        // If only some ids remain, a copy with those is applied; if none do, the update is skipped
        // and just the warning from the filter is left.
        column->apply_update(op);
    } else if (!kept.empty()) {
        update_data_op copy(std::move(kept), op.datafile, op.columnId);
        column->apply_update(copy);
    }
}

void container_applier::set_creds_key(set_creds_key_op& op)
{
    container_.expect_state_lock();
    container_.creds_key_ = op.creds_key;
    // The key is recorded in any case, but once the credentials are resolved the provider in place
    // is kept.
    if (container_.creds_resolved_) {
        return;
    }
    const auto reader = container_.dataset_reader();
    // Drops the provider for datasets whose reader options carry this entry. While a key is set,
    // add_column does not install a default in its place.
    if (reader && reader->options().contains("ds_name")) {
        container_.link_provider_.store(nullptr);
    }
}

// Merges instead of replacing: keys in the operation overwrite, all others stay. Values a=1, b=2
// with an operation b=3 become a=1, b=3.
void container_applier::set_column_metadata(set_column_metadata_op& op)
{
    auto& metadata = container_.column_by_id_locked(op.id)->metadata_values();
    for (const auto& [key, value] : op.data) {
        metadata[key] = value;
    }
}

void container_applier::set_column_metadata_v2(set_column_metadata_op_v2& op)
{
    auto& metadata = container_.column_by_id_locked(op.id)->metadata_values();
    for (const auto& [key, value] : op.data) {
        metadata[key] = value;
    }
}

} // namespace morvenic::impl
