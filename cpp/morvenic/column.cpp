/*
 * Keeps the in-memory state of a data container's columns and turns changes into pending data or
 * into operations recorded through the container. Appended rows gather in pending_values_; an
 * update replaces its row there while the row is still queued, and otherwise goes to
 * pending_updates_ by row id. Row updates are converted first, then resolved and stored under the
 * container's state_mutex. Metadata, index and embedding-size changes are recorded as operations
 * on the writable container. A mutex-guarded, process-wide slot holds the factory that makes
 * columns.
 */
#include "morvenic/column.hpp"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "morvenic/data_container.hpp"
#include "morvenic/exceptions.hpp"
#include "morvenic/index_holder_factory.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"
#include "nd/dict.hpp"
#include "nd/exceptions.hpp"
#include "query_core/index_holder.hpp"

namespace morvenic {

void column_storage::clear() noexcept
{
    segments.clear();
    segment_rows.clear();
    byte_total = 0;
    weight_total = 0.0f;
    updates.clear();
}

column_view::column_view(std::uint32_t id, morvenic_core::type column_type,
                         std::weak_ptr<impl::data_container_base> owner)
    : id_(id), type_(std::move(column_type)), owner_(std::move(owner))
{
}

column_view::~column_view() = default;

nd::dict column_view::metadata() const
{
    nd::dict::byte_ordered_map values(metadata_.begin(), metadata_.end());
    return nd::dict(std::move(values));
}

std::shared_ptr<impl::data_container_base> column_view::container() const
{
    // The column holds only a weak reference; the shared pointer returned here keeps the container
    // alive while the caller works with it.
    auto owner = owner_.lock();
    if (!owner) {
        throw morvenic::exception("Parent data container is expired");
    }
    return owner;
}

// Name, type and metadata stay as they are, and the index holder is emptied but not dropped, so
// the column still counts as indexed afterwards.
void column_view::reset()
{
    storage_.clear();
    sequence_values_.reset();
    if (holder_) {
        holder_->clear();
    }
}

void column_view::apply_update(const impl::update_data_op& op)
{
    // The index runs on across runs, since it is the value's place in the whole operation: runs
    // (10, 2) and (20, 1) give rows 10, 11 and 20 the indexes 0, 1 and 2. A later update of the
    // same row overwrites the earlier location.
    std::uint64_t index = 0;
    for (const auto& [first, count] : op.rowIds.runs()) {
        for (std::uint64_t k = 0; k < count; ++k) {
            storage_.updates[first + k] = {op.datafile, index++};
        }
    }
}

column::column(std::uint32_t id, morvenic_core::type column_type, std::weak_ptr<impl::data_container_base> owner,
               std::uint32_t next_offset)
    : column_view(id, std::move(column_type), std::move(owner)), taken_count_(next_offset),
      written_out_count_(next_offset)
{
}

column::~column() = default;

namespace {

data_container& writable_owner(const column_view& c)
{
    auto owner = c.container();
    auto* writable = dynamic_cast<data_container*>(owner.get());
    if (writable == nullptr) {
        throw morvenic::exception("Column '" + c.name() + "' belongs to a read-only dataset");
    }
    return *writable;
}

// The shared pointer lets a deferred continuation keep the column alive; the column must therefore
// already be owned by a shared_ptr.
std::shared_ptr<column> self_of(column& c)
{
    return std::dynamic_pointer_cast<column>(c.shared_from_this());
}

std::string out_of_range_text(std::int64_t index, std::int64_t low, std::int64_t high)
{
    return fmt::format("Index {} is out of range. Allowed range is from {} to {}.", index, low, high);
}

} // namespace

void column::adopt_embedding_size(const nd::array& value)
{
    // type() returns by value, so this copy must outlive the pointer that get_if takes into it.
    const auto current = type();
    const auto* embedding = current.get_if<morvenic_core::embedding_type>();
    // Only an unset size, stored as 0, is adopted; once a size is set, later values do not change
    // it here.
    if (embedding == nullptr || embedding->size != 0 || value.is_null() || value.ndim() == 0) {
        return;
    }
    auto op = std::make_unique<impl::resize_embedding_op>();
    op->size = static_cast<std::int32_t>(value.size());
    op->columnId = id();
    writable_owner(*this).record(std::move(op));
}

void column::append_batch(const nd::array& batch)
{
    if (batch.is_null()) {
        throw nd::invalid_operation("Null array");
    }
    if (batch.ndim() == 0) {
        throw nd::invalid_operation("Can't get size of scalar array.");
    }
    const auto rows = batch.size();
    // The size is taken from the first row before anything is queued. An empty batch has no
    // batch[0] to read, but still reaches the flush check below.
    if (rows > 0) {
        adopt_embedding_size(batch[0]);
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
        pending_values_.push_back(batch[i]);
    }
    if (container()->flush_on_append()) {
        flush_pending(false);
    }
}

nd::array column::placeholder_value(const nd::array& deleted) const { return deleted; }

async::promise<void> column::release_dropped_data()
{
    pending_values_.clear();
    pending_updates_.clear();
    return async::make_fulfilled_void();
}

// Expects positions already checked against the row count. With `single`, the whole array is the
// one row's value; otherwise values[k] belongs to row first_position + k.
void column::store_updates(std::uint64_t first_position, const nd::array& values, bool single)
{
    auto owner = container();
    const auto& ids = owner->row_ids();
    const auto current = ids.current_segment();
    const std::uint64_t rows = single ? 1 : values.size();
    for (std::uint64_t k = 0; k < rows; ++k) {
        const auto row_id = ids.row_id_at(first_position + k);
        auto value = single ? values : values[k];
        const auto offset = impl::row_id_index::offset_of(row_id);
        // A row of the current segment that has not left the queue is changed in place, so it is
        // written once with its new value. Other rows need a separate update keyed by row id,
        // where a later value replaces an earlier one.
        if (current != impl::row_id_index::no_segment && impl::row_id_index::segment_of(row_id) == current &&
            !is_written_out(offset)) {
            // The queue holds the tail of the segment, so its first entry has offset run_end -
            // size. With run_end 100 and 30 pending values that is 70, and offset 75 maps to index
            // 5.
            const auto run_end = ids.runs().back().end_offset();
            const auto index = offset - (run_end - pending_values_.size());
            pending_values_[index] = std::move(value);
        } else {
            pending_updates_[row_id] = std::move(value);
        }
    }
}

async::promise<void> column::update_row(std::int64_t row_offset, nd::array new_value)
{
    auto owner = container();
    auto self = self_of(*this);
    return morvenic_core::convert_sample(type(), std::move(new_value), owner.get())
        .then([self, owner, row_offset](nd::array converted) {
            // The row count is read only here, after conversion and under the lock, because rows
            // may have been added or removed in the meantime.
            std::lock_guard lock(owner->state_mutex());
            const auto n = static_cast<std::int64_t>(owner->row_ids().size());
            if (row_offset < -n || row_offset >= n) {
                throw std::out_of_range(out_of_range_text(row_offset, -n, n - 1));
            }
            // Negative offsets count from the end: with 5 rows, -1 is position 4 and -5 is
            // position 0.
            const auto position = static_cast<std::uint64_t>(row_offset < 0 ? n + row_offset : row_offset);
            self->store_updates(position, converted, true);
            if (owner->flush_on_append()) {
                self->flush_pending(false);
            }
        });
}

async::promise<void> column::update_rows(std::int64_t start_row_offset, std::int64_t end_row_offset,
                                         nd::array new_value)
{
    auto owner = container();
    auto self = self_of(*this);
    return morvenic_core::convert_batch(type(), std::move(new_value), owner.get())
        .then([self, owner, start_row_offset, end_row_offset](nd::array converted) {
            std::lock_guard lock(owner->state_mutex());
            const auto n = static_cast<std::int64_t>(owner->row_ids().size());
            // Bounds are positions between rows, so n itself is valid and -1 means the end. With 5
            // rows, -1 becomes 5 and -6 becomes 0, so the range 0 to -1 covers all five.
            const auto normalise = [n](std::int64_t bound) {
                if (bound < -(n + 1) || bound > n) {
                    throw std::out_of_range(out_of_range_text(bound, -(n + 1), n));
                }
                return bound < 0 ? n + 1 + bound : bound;
            };
            auto first = normalise(start_row_offset);
            auto last = normalise(end_row_offset);
            if (last < first) {
                std::swap(first, last);
            }
            // The length must match before anything is stored, so a mismatch leaves no row half
            // updated. A null or scalar value is refused even for an empty range, and the error
            // reports the bounds as the caller gave them.
            if (converted.is_null() || converted.ndim() == 0 ||
                converted.size() != static_cast<std::uint64_t>(last - first)) {
                throw uneven_update_exception(self->name(), start_row_offset, end_row_offset,
                                              converted.is_null() || converted.ndim() == 0
                                                  ? 0
                                                  : static_cast<std::int64_t>(converted.size()));
            }
            self->store_updates(static_cast<std::uint64_t>(first), converted, false);
            if (owner->flush_on_append()) {
                self->flush_pending(false);
            }
        });
}

void column::set_metadata(const std::string& key, nd::array value)
{
    auto op = std::make_unique<impl::set_column_metadata_op_v2>();
    op->id = id();
    op->data.emplace(key, std::move(value));
    // metadata_ is not touched here; the change goes to the container as an operation, and a
    // read-only owner makes this throw.
    writable_owner(*this).record(std::move(op));
}

void column::create_index(const morvenic_core::index_type& index)
{
    if (index.category == morvenic_core::index_category::text_index && index.kind == morvenic_core::morvenic_index_type::none) {
        return;
    }
    // An identical index is tested first so that the error names the requested index; the next
    // test names the one already held.
    if (impl::column_lists_index(*this, index)) {
        throw index_already_exists(impl::index_display_name(index), name());
    }
    // A column carries one index: a request for another kind while one is
    // held would otherwise be recorded and silently change nothing.
    if (holder()) {
        throw index_already_exists(holder()->index_type_name(), name());
    }
    auto op = std::make_unique<impl::create_index_op>();
    op->columnId = id();
    op->indexType = index;
    writable_owner(*this).record(std::move(op));
}

void column::drop_index(const morvenic_core::index_type& index)
{
    // Dropping an index the column does not list is a no-op and records no operation.
    if (!impl::column_lists_index(*this, index)) {
        return;
    }
    auto op = std::make_unique<impl::drop_index_op>();
    op->columnId = id();
    op->indexType = index;
    writable_owner(*this).record(std::move(op));
}

std::string column_storage_prefix(std::uint32_t id)
{
    static constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text;
    // Digits come out lowest first and are inserted at the front: 36 gives "10/". The do-while
    // runs at least once, so id 0 gives "0/" instead of a bare slash.
    do {
        text.insert(text.begin(), digits[id % 36]);
        id /= 36;
    } while (id != 0);
    return text + "/";
}

column_factory::~column_factory() = default;

namespace {

struct factory_slot {
    std::mutex mutex;
    std::shared_ptr<column_factory> factory;
};

factory_slot& installed_factory()
{
    // A function-local static is built on first use, so installing a factory does not depend on
    // the initialization order of other globals.
    static factory_slot slot;
    return slot;
}

} // namespace

void set_column_factory(std::shared_ptr<column_factory> factory)
{
    auto& slot = installed_factory();
    std::lock_guard lock(slot.mutex);
    // Columns' callers that already hold the old factory keep it. If this was its last reference,
    // it is destroyed while the mutex is held, so a factory's destructor must not call back into
    // these functions.
    slot.factory = std::move(factory);
}

std::shared_ptr<column_factory> current_column_factory()
{
    auto& slot = installed_factory();
    std::lock_guard lock(slot.mutex);
    if (!slot.factory) {
        throw std::logic_error("No column factory is installed");
    }
    // The copy is made before the lock is released, so the caller's factory survives a later
    // replacement.
    return slot.factory;
}

} // namespace morvenic
