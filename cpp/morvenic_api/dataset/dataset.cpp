#include "morvenic_api/dataset/dataset.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "async/timer_manager.hpp"
#include "morvenic/container/frozen_container.hpp"
#include "morvenic_api/dataset/live_datasets.hpp"

namespace morvenic_api {

std::int64_t dataset::auto_commit_period_ms = 60000;

std::shared_ptr<dataset> dataset::make(std::shared_ptr<morvenic::dataset> ds,
                                       std::shared_ptr<morvenic::data_container> container, deleter release)
{
    auto* raw = new dataset(std::move(ds), std::move(container));
    // The shared pointer's control block owns the creator's deleter, and
    // binds the weak self-reference of the base.
    std::shared_ptr<dataset> owned(raw, [release = std::move(release)](dataset* p) mutable { release(p); });
    raw->copy_build_multiplier();
    live_datasets::add(owned);
    return owned;
}

dataset::dataset(std::shared_ptr<morvenic::dataset> ds, std::shared_ptr<morvenic::data_container> c)
    : dataset_state_(std::move(ds))
    , container_(std::move(c))
{
}

dataset::~dataset()
{
    cancel_auto_commit_timer();
    // Queued record writes are let go without waiting; the recorder's queue
    // finishes what it has before its threads stop.
    auto queue = recorder_.write([](debug_log::recorder_state& s) {
        s.pending_writes.clear();
        return std::move(s.queue);
    });
    queue.reset();
}

std::shared_ptr<morvenic::data_container> dataset::container() const
{
    std::lock_guard lock(container_mutex_);
    return container_;
}

void dataset::copy_build_multiplier()
{
    // Python changes the value in place under the interpreter lock, which
    // this thread may not hold: both sides reach it atomically.
    const auto multiplier = std::atomic_ref<std::int32_t>(build_config_.build_multiplier).load();
    container()->set_index_build_multiplier(static_cast<std::uint32_t>(multiplier));
}

void dataset::cancel_auto_commit_timer()
{
    if (const auto timer = auto_commit_timer_.exchange(0); timer != 0) {
        async::timer_manager::cancel(timer);
    }
}

std::shared_ptr<heimdall::schema_view> dataset::schema() const
{
    return container()->schema();
}

std::int64_t dataset::size() const
{
    return container()->size();
}

icm::json dataset::to_json() const
{
    return container()->to_json();
}

nd::dict dataset::metadata() const
{
    auto copy = dataset_state_->fields()->metadata;
    return nd::dict(std::move(copy));
}

std::int32_t dataset::columns_count() const
{
    return container()->columns_count();
}

// The column of the container held now; a rollback that replaces the
// container leaves the caller's column alive but detached from the dataset.
std::shared_ptr<heimdall::column> dataset::get_column(std::int32_t index) const
{
    return container()->get_column(index);
}

bool dataset::columns_share_rows() const
{
    return container()->columns_share_rows();
}
std::vector<heimdall::column_rows>
dataset::request_column_rows(std::int64_t begin, std::int64_t end, storage::fetch_options options,
                             const std::set<std::string, std::less<>>& stored_bytes,
                             const std::shared_ptr<nd::array_allocator>& allocator) const
{
    return container()->request_column_rows(begin, end, options, stored_bytes, allocator);
}

std::vector<std::shared_ptr<heimdall::column_view>> dataset::column_views() const
{
    return container()->column_views();
}

std::shared_ptr<heimdall::dataset_view> dataset::query_snapshot()
{
    return morvenic::impl::snapshot_for(container()->query_snapshot(), shared_from_this());
}

std::optional<std::string> dataset::creds_key() const
{
    return container()->creds_key();
}

bool dataset::has_pending_changes() const
{
    return dataset_state_->has_pending_operations() || container()->has_uncommitted_changes();
}

} // namespace morvenic_api
