// The copies of columns that a query's snapshot of a container reads: the
// read state of the moment, never changed afterwards.
#include <memory>
#include <utility>

#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holder.hpp"

namespace morvenic {

column_view::column_view(const column_view& live, std::weak_ptr<impl::data_container_base> owner)
    : id_(live.id_)
    , owner_(std::move(owner))
    , storage_reader_(live.storage_reader_)
    , type_(live.type_)
    , published_type_(live.published_type_.load())
    , metadata_(live.metadata_)
    , names_(1, live.name())
    , name_(&names_.front())
    , convert_on_read_(live.convert_on_read_)
    , sequence_values_(live.sequence_values_)
    , datafiles_(live.datafiles_)
{
}

void column_view::copy_holder_to(const std::shared_ptr<column_view>& copy) const
{
    // A holder of another kind than this layer's cannot be copied: the copy
    // then answers as a column without an index, by scans.
    if (const auto held = std::dynamic_pointer_cast<impl::index_holder>(holder())) {
        copy->set_holder(held->copy_for(copy));
    }
}

std::shared_ptr<column_view> column_view::frozen_copy(std::weak_ptr<impl::data_container_base> owner) const
{
    expect_owner_lock();
    std::shared_ptr<column_view> copy(new column_view(*this, std::move(owner)));
    copy_holder_to(copy);
    return copy;
}

column::column(const column& live, std::weak_ptr<impl::data_container_base> owner)
    : column_view(live, std::move(owner))
    , storage_prefix_(live.storage_prefix_)
    , index_prefix_(live.index_prefix_)
    , open_block_(live.open_block_)
    , retired_blocks_(live.retired_blocks_)
    , updates_(live.updates_)
    , open_block_rewritten_(live.open_block_rewritten_)
    , frozen_(true)
{
    // A write-back's values may be given back to the pending ones later:
    // the copy keeps its own.
    for (const auto& batch : live.updates_in_flight_) {
        updates_in_flight_.push_back(std::make_shared<impl::update_batch>(*batch));
    }
}

std::shared_ptr<column_view> column::frozen_copy(std::weak_ptr<impl::data_container_base> owner) const
{
    expect_owner_lock();
    std::shared_ptr<column_view> copy(new column(*this, std::move(owner)));
    copy_holder_to(copy);
    return copy;
}

void column::refuse_frozen() const
{
    if (frozen_) {
        throw read_only_dataset_modification_exception();
    }
}

} // namespace morvenic
