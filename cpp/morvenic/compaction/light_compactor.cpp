#include "morvenic/compaction/light_compactor.hpp"

#include <variant>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/index/index_holder_factory.hpp"
#include "morvenic_core/datafile/datafile_naming.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"

namespace morvenic::impl {

namespace {

// The block ids an update's row ids fall in, ascending and each once.
std::vector<std::uint32_t> touched_blocks(const update_data_op& op)
{
    std::vector<std::uint32_t> blocks;
    for (const auto& [first, count] : op.rowIds.runs()) {
        if (count == 0) {
            continue;
        }
        const auto low = static_cast<std::uint32_t>(first >> 32);
        const auto high = static_cast<std::uint32_t>((first + count - 1) >> 32);
        for (std::uint64_t b = low; b <= high; ++b) {
            if (blocks.empty() || blocks.back() < b) {
                blocks.push_back(static_cast<std::uint32_t>(b));
            }
        }
    }
    return blocks;
}

// The record written as JSON and decoded again by its type name: a copy that
// shares nothing with the visited operation.
morvlog::operation_ptr reread_copy(const morvlog::operation& op)
{
    const auto registry = morvlog::current_operation_registry();
    if (!registry) {
        return op.clone();
    }
    const auto text = op.to_json();
    const auto record = icm::parse_json(text);
    return registry->decode(op.type_name(), record.at(op.type_name()));
}

} // namespace

std::optional<compaction_window> window_of(std::span<const std::shared_ptr<morvlog::commit>> commits)
{
    if (commits.size() < 2 || !commits.front() || !commits.back() || !commits.front()->file || !commits.back()->file) {
        return std::nullopt;
    }
    const auto& first = *commits.front()->file;
    compaction_window window;
    window.first = morvlog::compaction_level(first.kind()) >= 0 ? first.client_id() : first.commit_id();
    window.last = commits.back()->file->commit_id();
    return window;
}

std::string packed_file_path(std::uint32_t column_id)
{
    return column_storage_prefix(column_id) + morvenic_core::random_datafile_name("");
}

compactor::compactor(std::shared_ptr<morvlog::morvlog> log, std::shared_ptr<morvlog::snapshot> snapshot,
                     compaction_window window)
    : log_(std::move(log))
    , snapshot_(std::move(snapshot))
    , window_(window)
{
}

bool compactor::visit_window()
{
    if (!snapshot_) {
        return false;
    }
    // A child branch's snapshot also lists its base's commits, whose ids
    // belong to another numbering: only this branch's own files are visited.
    const auto own_directory = snapshot_->owner ? morvlog::branch_directory(snapshot_->owner->id()) : std::string();
    // An update folded into its block is no longer named by the log: a
    // reader could then not tell that an index block built before it holds
    // the row's old value. The updates of a column that ever had an index
    // stay operations of their own, whether the index was created on its
    // own or comes with the column's type (an embedding column, a text or
    // dict column declared with an index).
    for (const auto& c : snapshot_->commits) {
        if (!c) {
            continue;
        }
        for (const auto& op : c->operations) {
            if (const auto* created = dynamic_cast<const create_index_op*>(op.get())) {
                indexed_columns_.insert(created->columnId);
            } else if (const auto* column = dynamic_cast<const create_column_op*>(op.get())) {
                if (implicit_index_type(column->type)) {
                    indexed_columns_.insert(column->id);
                }
            } else if (const auto* converted = dynamic_cast<const convert_to_embedding_op*>(op.get())) {
                indexed_columns_.insert(converted->columnId);
            }
        }
    }
    for (const auto& c : snapshot_->commits) {
        if (!c || !c->file || !c->file->path.starts_with(own_directory) || !window_.contains(c->file->commit_id())) {
            continue;
        }
        for (const auto& op : c->operations) {
            auto* visited = dynamic_cast<data_container_operation*>(op.get());
            if (visited == nullptr) {
                continue;
            }
            visiting_ = visited;
            visited->apply(*this);
            visiting_ = nullptr;
        }
    }
    if (saw_heavy_compaction_) {
        // Dropping a heavy remap would bring the superseded blocks back
        // beside the rows copied from them: such a window stays as it is.
        blocks_.clear();
        visit_order_.clear();
        head_ops_.clear();
        tail_ops_.clear();
        block_updates_.clear();
        return false;
    }
    return true;
}

void compactor::keep_in(std::vector<morvlog::operation_ptr>& ops)
{
    ops.push_back(visiting_->clone());
}

void compactor::add_block(add_block_op& op)
{
    auto& group = blocks_[op.columnId];
    visit_order_.emplace_back(op.columnId, group.size());
    group.push_back(block_entry{op.columnId, op.blockId, op.row_count, op.datafiles});
}

void compactor::add_clustered_block(add_clustered_block_op&)
{
    keep_in(tail_ops_);
}
void compactor::add_inverted_block(add_inverted_block_op&)
{
    keep_in(tail_ops_);
}
void compactor::add_matrix_block(add_matrix_block_op&)
{
    tail_ops_.push_back(reread_copy(*visiting_));
}
void compactor::add_json_block(add_json_block_op&)
{
    keep_in(tail_ops_);
}
void compactor::create_column(create_column_op&)
{
    keep_in(head_ops_);
}
void compactor::rename_column(rename_column_op&)
{
    keep_in(head_ops_);
}
void compactor::drop_column(drop_column_op&)
{
    keep_in(tail_ops_);
}
void compactor::create_index(create_index_op&)
{
    keep_in(head_ops_);
}
void compactor::drop_index(drop_index_op&)
{
    keep_in(tail_ops_);
}
void compactor::delete_rows(delete_rows_op&)
{
    keep_in(tail_ops_);
}
void compactor::resize_embedding(resize_embedding_op&)
{
    keep_in(head_ops_);
}
void compactor::convert_to_embedding(convert_to_embedding_op&)
{
    keep_in(head_ops_);
}
void compactor::set_creds_key(set_creds_key_op&)
{
    keep_in(head_ops_);
}
void compactor::set_column_metadata(set_column_metadata_op&)
{
    keep_in(head_ops_);
}
void compactor::set_column_metadata_v2(set_column_metadata_op_v2&)
{
    keep_in(head_ops_);
}
void compactor::heavy_marker(heavy_marker_op&)
{
    saw_heavy_compaction_ = true;
}
void compactor::heavy_remap(heavy_remap_op&)
{
    saw_heavy_compaction_ = true;
}
void compactor::gc_armed(gc_armed_op&)
{
    keep_in(head_ops_);
}

const block_entry* compactor::find_block(std::uint32_t column, std::uint32_t block) const
{
    const auto group = blocks_.find(column);
    if (group == blocks_.end()) {
        return nullptr;
    }
    for (const auto& entry : group->second) {
        if (entry.blockId == block) {
            return &entry;
        }
    }
    return nullptr;
}

bool compactor::can_fold(const update_data_op& op, const std::vector<std::uint32_t>& touched) const
{
    if (!op.datafile || op.datafile->path.empty()) {
        return false;
    }
    for (const auto b : touched) {
        const auto* entry = find_block(op.columnId, b);
        if (entry == nullptr) {
            return false;
        }
        for (const auto& file : entry->datafiles) {
            // A datafile without a path holds rows without values; there
            // are no stored values to rewrite.
            if (!file || file->path.empty() ||
                !std::holds_alternative<morvenic_core::chunk_datafile_format_v2>(file->format)) {
                return false;
            }
        }
    }
    return true;
}

void compactor::update_data(update_data_op& op)
{
    if (!blocks_.contains(op.columnId) || indexed_columns_.contains(op.columnId)) {
        keep_in(tail_ops_);
        return;
    }
    const auto touched = touched_blocks(op);
    if (!can_fold(op, touched)) {
        keep_in(tail_ops_);
        return;
    }
    auto& column_updates = block_updates_[op.columnId];
    for (const auto b : touched) {
        column_updates[b].push_back(update_entry{op.rowIds, op.datafile});
    }
}

} // namespace morvenic::impl
