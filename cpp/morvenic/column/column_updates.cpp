// The write operations of a writable column on existing rows and on the
// column itself: row updates, metadata and indexes.
#include <stdexcept>

#include "heimdall/exceptions.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_range_maps.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/container/metadata_value.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holder_factory.hpp"
#include "morvenic_core/conversion/json_text_check.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/index_type.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "nd/values/json_conversion.hpp"
#include "query_core/index_holder.hpp"

namespace morvenic {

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

icm::json json_of(const nd::array& value)
{
    return icm::json::parse(nd::to_json(value).dump());
}

// Set while a quiet_recording_scope lives on the thread.
thread_local bool recording_quiet = false;

} // namespace

column::quiet_recording_scope::quiet_recording_scope() noexcept : previous_(recording_quiet)
{
    recording_quiet = true;
}

column::quiet_recording_scope::~quiet_recording_scope()
{
    recording_quiet = previous_;
}

void column::set_operation_recorder(recorder record)
{
    auto held = record ? std::make_shared<const recorder>(std::move(record)) : nullptr;
    std::lock_guard lock(recorder_mutex_);
    operation_recorder_ = std::move(held);
}

void column::record_call(const char* name, const std::function<icm::json()>& arguments)
{
    if (recording_quiet) {
        return;
    }
    std::shared_ptr<const recorder> hook;
    {
        std::lock_guard lock(recorder_mutex_);
        hook = operation_recorder_;
    }
    if (hook) {
        (*hook)(name, arguments());
    }
}

void column::store_updates(std::uint64_t first_position, const nd::array& values, bool single)
{
    const auto owner = container();
    owner->expect_state_lock();
    note_values_changed();
    refresh_open_block(*owner);
    const auto& ids = owner->row_ids();
    const auto open = ids.current_segment();
    const std::uint64_t rows = single ? 1 : values.size();
    std::uint64_t k = 0;
    const auto route = [&](std::uint32_t block, std::uint32_t local, nd::array value) {
        auto& state = open_block_;
        if (open != impl::row_id_index::no_segment && block == open && local >= state.first_value_row &&
            local >= state.flushed_rows) {
            const auto first = state.first_pending_row();
            if (local >= first && local - first < state.pending_values.size()) {
                state.pending_values.set(local - first, std::move(value));
                return;
            }
        }
        updates_.set(impl::row_id_index::make_row_id(block, local), std::move(value));
    };
    impl::for_each_piece(ids, first_position, first_position + rows,
                         [&](std::uint32_t block, std::uint32_t begin, std::uint32_t end) {
                             for (auto local = begin; local < end; ++local, ++k) {
                                 route(block, local, single ? values : values[k]);
                             }
                         });
}

async::promise<void> column::update_row(std::int64_t row_offset, nd::array new_value)
{
    refuse_frozen();
    record_call("update_row", [&] {
        return icm::json::object({{"row_offset", icm::json(row_offset)}, {"new_value", json_of(new_value)}});
    });
    morvenic_core::check_json_text_sample(type(), new_value);
    const auto owner = container();
    auto self = shared_column();
    return morvenic_core::convert_sample(type(), std::move(new_value), owner.get())
        .then(
            [self, row_offset](nd::array converted) {
                const auto held = self->container();
                return held->post_locked([self, held, row_offset, converted = std::move(converted)] {
                    const auto position = impl::normalize_row(row_offset, held->row_ids().size());
                    self->store_updates(position, converted, true);
                    if (held->flush_on_append()) {
                        self->write_updates(false);
                    }
                });
            },
            async::continuation_target::any_thread());
}

async::promise<void> column::update_rows(std::int64_t start_row_offset, std::int64_t end_row_offset,
                                         nd::array new_value)
{
    refuse_frozen();
    record_call("update_rows", [&] {
        return icm::json::object({{"start_row_offset", icm::json(start_row_offset)},
                                  {"end_row_offset", icm::json(end_row_offset)},
                                  {"new_value", json_of(new_value)}});
    });
    morvenic_core::check_json_text_batch(type(), new_value);
    const auto owner = container();
    auto self = shared_column();
    return morvenic_core::convert_batch(type(), std::move(new_value), owner.get())
        .then(
            [self, start_row_offset, end_row_offset](nd::array converted) {
                const auto held = self->container();
                return held->post_locked([self, held, start_row_offset, end_row_offset,
                                          converted = std::move(converted)] {
                    const auto n = held->row_ids().size();
                    const auto a = impl::normalize_bound(start_row_offset, n);
                    const auto b = impl::normalize_bound(end_row_offset, n);
                    const auto lo = std::min(a, b);
                    const auto hi = std::max(a, b);
                    const std::uint64_t count =
                        converted.is_null() || converted.ndim() == 0 ? 0 : static_cast<std::uint32_t>(converted.size());
                    if (count != hi - lo) {
                        const auto schema = held->table_schema().view();
                        for (const auto& definition : *schema) {
                            if (static_cast<std::uint32_t>(definition.id) == self->id()) {
                                throw uneven_update_exception(self->name(), static_cast<std::int64_t>(lo),
                                                              static_cast<std::int64_t>(hi),
                                                              static_cast<std::int64_t>(count));
                            }
                        }
                        throw heimdall::column_does_not_exist(static_cast<std::int64_t>(self->id()));
                    }
                    if (count != 0) {
                        self->store_updates(lo, converted, false);
                    }
                    if (held->flush_on_append()) {
                        self->write_updates(false);
                    }
                });
            },
            async::continuation_target::any_thread());
}

void column::set_metadata(const std::string& key, nd::array value)
{
    refuse_frozen();
    record_call("set_metadata", [&] {
        return icm::json::object({{"key", icm::json(key)}, {"value", json_of(value)}});
    });
    auto op = std::make_unique<impl::set_column_metadata_op_v2>();
    op->id = id();
    op->data.emplace(key, impl::prepare_metadata_value(value));
    writable_owner(*this).record(std::move(op));
}

void column::create_index(const morvenic_core::index_type& index)
{
    refuse_frozen();
    record_call("create_index", [&] {
        return icm::json::object(
            {{"column_name", icm::json(name())}, {"index_type", morvenic_core::index_type_to_json(index)}});
    });
    if (index.category == morvenic_core::index_category::text_index &&
        index.kind == morvenic_core::morvenic_index_type::none) {
        return;
    }
    if (impl::column_lists_index(*this, index)) {
        throw index_already_exists(impl::index_display_name(index), name());
    }
    // A column carries one index: a request for another kind while one is
    // held would otherwise be recorded and silently change nothing.
    if (holder()) {
        throw index_already_exists(holder()->index_type_name(), name());
    }
    if (impl::rows_never_indexable(type(), index)) {
        throw invalid_index_creation(name(), impl::index_display_name(index), type().to_string());
    }
    auto op = std::make_unique<impl::create_index_op>();
    op->columnId = id();
    op->indexType = index;
    writable_owner(*this).record(std::move(op));
}

void column::drop_index(const morvenic_core::index_type& index)
{
    refuse_frozen();
    record_call("drop_index", [&] {
        return icm::json::object(
            {{"column_name", icm::json(name())}, {"index_type", morvenic_core::index_type_to_json(index)}});
    });
    if (!impl::column_lists_index(*this, index)) {
        return;
    }
    auto op = std::make_unique<impl::drop_index_op>();
    op->columnId = id();
    op->indexType = index;
    writable_owner(*this).record(std::move(op));
}

} // namespace morvenic
