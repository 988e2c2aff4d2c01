// The in-memory state of a writable column: what it holds, where a row's
// newest value is, and the edits the container's appends and deletes make.
#include <algorithm>
#include <limits>
#include <mutex>

#include "morvenic/column/column.hpp"
#include "morvenic/column/column_range_maps.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic {

column::column(std::uint32_t id, morvenic_core::type column_type, std::weak_ptr<impl::data_container_base> owner,
               std::uint32_t first_value_row)
    : column_view(id, std::move(column_type), std::move(owner))
    , storage_prefix_(column_storage_prefix(id))
    , index_prefix_(storage_prefix_ + "i/")
{
    open_block_.first_value_row = first_value_row;
    open_block_.row_end = first_value_row;
}

column::~column() = default;

std::shared_ptr<column> column::shared_column()
{
    return std::dynamic_pointer_cast<column>(shared_from_this());
}

bool column::has_pending_rows() const
{
    expect_owner_lock();
    return open_block_.holds_data() || !retired_blocks_.empty() || !pending_writes_.empty() ||
           !commits_in_flight_.empty();
}

bool column::has_pending_updates() const
{
    expect_owner_lock();
    return updates_.size != 0 || !updates_in_flight_.empty() || !rewrites_.empty();
}

std::map<std::uint64_t, nd::array> column::pending_updates() const
{
    expect_owner_lock();
    std::map<std::uint64_t, nd::array> values;
    const auto take = [&](std::uint64_t id, const nd::array& value) { values[id] = value; };
    for (const auto& batch : updates_in_flight_) {
        impl::for_each_entry(batch->values, take);
    }
    impl::for_each_entry(updates_, take);
    return values;
}

std::uint32_t column::written_out_count() const noexcept
{
    expect_owner_lock();
    return open_block_rewritten_ ? std::numeric_limits<std::uint32_t>::max() : open_block_.flushed_rows;
}

bool column::is_written_out(std::uint32_t offset) const noexcept
{
    return offset < open_block_.flushed_rows || offset < open_block_.first_value_row;
}

void column::refresh_open_block(impl::data_container_base& owner)
{
    const auto open = owner.row_ids().current_segment();
    if (open != impl::row_id_index::no_segment) {
        open_block_.block_id = open;
    }
}

std::uint32_t column::block_row_end() const noexcept
{
    return open_block_.row_end;
}

impl::block_write_state* column::find_block_state(std::uint32_t block)
{
    const auto owner = container();
    owner->expect_state_lock();
    if (block == owner->row_ids().current_segment()) {
        if (block != impl::row_id_index::no_segment) {
            refresh_open_block(*owner);
        }
        return &open_block_;
    }
    for (auto& state : retired_blocks_) {
        if (state.block_id == block) {
            return &state;
        }
    }
    return nullptr;
}

const nd::array* column::find_pending_update(std::uint64_t row_id) const
{
    if (const auto* value = updates_.find(row_id)) {
        return value;
    }
    // Values whose write-back runs stay readable until it is done.
    for (auto batch = updates_in_flight_.rbegin(); batch != updates_in_flight_.rend(); ++batch) {
        if (const auto* value = (*batch)->values.find(row_id)) {
            return value;
        }
    }
    return nullptr;
}

column::row_kind column::row_class(std::uint32_t block, std::uint32_t local_row)
{
    expect_owner_lock();
    if (find_pending_update(impl::row_id_index::make_row_id(block, local_row)) != nullptr) {
        return row_kind::pending_update;
    }
    const auto* state = find_block_state(block);
    if (state == nullptr) {
        return row_kind::stored;
    }
    if (local_row < state->first_value_row) {
        return row_kind::no_value;
    }
    if (local_row >= state->row_end) {
        return row_kind::no_value;
    }
    return local_row >= state->first_pending_row() ? row_kind::pending_value : row_kind::stored;
}

void column::join_open_block(std::uint32_t block_end)
{
    expect_owner_lock();
    note_values_changed();
    if (!open_block_.holds_data() && open_block_.row_end < block_end) {
        open_block_.first_value_row = block_end;
        open_block_.row_end = block_end;
    }
}

std::vector<std::int64_t> column::chunk_boundaries() const
{
    std::vector<std::int64_t> ends;
    with_owner_state([&] {
        ends = chunk_boundaries_locked();
        const auto pending = static_cast<std::int64_t>(open_block_.pending_values.size());
        if (pending > 0) {
            if (ends.empty()) {
                ends.push_back(pending);
            } else {
                ends.back() += pending;
            }
        }
    });
    return ends;
}

void column::reset()
{
    column_view::reset();
    retired_blocks_.erase(std::remove_if(retired_blocks_.begin(), retired_blocks_.end(),
                                         [](const impl::block_write_state& state) { return !state.holds_data(); }),
                          retired_blocks_.end());
}

void column::adopt_embedding_size(const nd::array& value)
{
    const auto current = type();
    const auto* embedding = current.get_if<morvenic_core::embedding_type>();
    if (embedding == nullptr || embedding->size != 0 || value.is_null()) {
        return;
    }
    std::uint64_t size = 0;
    if (value.is_dynamic()) {
        for (std::uint64_t i = 0; i < value.size(); ++i) {
            const auto row = value[i];
            if (!row.is_null() && !row.is_null_value() && row.ndim() != 0 && row.size() != 0) {
                size = row.size();
                break;
            }
        }
    } else if (value.ndim() >= 2) {
        size = static_cast<std::uint64_t>(value.shape()[1]);
    } else if (value.ndim() == 1) {
        size = value.size();
    }
    if (size == 0) {
        return;
    }
    const auto owner = container();
    auto* writable = dynamic_cast<data_container*>(owner.get());
    if (writable == nullptr) {
        return;
    }
    auto op = std::make_unique<impl::resize_embedding_op>();
    op->size = static_cast<std::int32_t>(size);
    op->columnId = id();
    writable->record_locked(std::move(op));
}

void column::append_value(nd::array value)
{
    expect_owner_lock();
    note_values_changed();
    adopt_embedding_size(value);
    open_block_.pending_values.push_back(std::move(value));
    ++open_block_.row_end;
}

void column::append_batch(const nd::array& batch)
{
    expect_owner_lock();
    note_values_changed();
    if (batch.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    if (batch.ndim() == 0) {
        throw nd::invalid_operation("Can't get size of scalar array.");
    }
    adopt_embedding_size(batch);
    const auto rows = batch.size();
    open_block_.pending_values.append_batch(batch);
    open_block_.row_end += static_cast<std::uint32_t>(rows);
    if (container()->flush_on_append()) {
        flush_pending(false);
    }
}

nd::array column::placeholder_value(const nd::array& deleted) const
{
    return deleted;
}

void column::drop_pending_updates(const impl::row_id_range_set& ids)
{
    expect_owner_lock();
    note_values_changed();
    for (const auto& [first, count] : ids.runs()) {
        impl::erase_keys(updates_, first, first + count);
    }
}

void column::hide_deleted_row(std::uint64_t row_id)
{
    expect_owner_lock();
    note_values_changed();
    const auto offset = impl::row_id_index::offset_of(row_id);
    if (is_written_out(offset)) {
        impl::erase_keys(updates_, row_id, row_id + 1);
        return;
    }
    auto& pending = open_block_.pending_values;
    const auto first = open_block_.first_pending_row();
    if (offset >= first && offset - first < pending.size()) {
        pending.set(offset - first, placeholder_value(pending[offset - first]));
    }
}

void column::forget_deleted_row(std::uint64_t row_id)
{
    expect_owner_lock();
    note_values_changed();
    const auto block = impl::row_id_index::segment_of(row_id);
    const auto offset = impl::row_id_index::offset_of(row_id);
    impl::shift_keys_down(updates_, row_id, impl::row_id_index::make_row_id(block, 0xFFFFFFFEu));
    if (offset >= open_block_.row_end) {
        return;
    }
    if (offset < open_block_.first_value_row) {
        --open_block_.first_value_row;
        --open_block_.row_end;
        return;
    }
    auto& pending = open_block_.pending_values;
    const auto first = open_block_.first_pending_row();
    if (offset >= first && offset - first < pending.size()) {
        pending.erase(offset - first);
        --open_block_.row_end;
    }
}

} // namespace morvenic
