/*
 * Builds the writable container of a branch head, tells what is uncommitted in it and carries out
 * its schema changes. Schema changes and the credentials key end in `record_locked`, which applies
 * an operation and then queues it for the commit. The uncommitted state is spread over that queue,
 * the pending deletions, the open segment and the columns' own pending rows and updates;
 * `with_state` takes the lock that guards it. A new container has to be refreshed before use,
 * which is why the factories hand it out only through a promise.
 */
#include "morvenic/container/data_container.hpp"

#include <algorithm>
#include <set>

#include "base/logger.hpp"
#include "base/random.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/compaction/light_compaction.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holder_factory.hpp"
#include "morvenic_core/coercion/integer_range.hpp"
#include "morvenic_core/coercion/sample_coercion.hpp"
#include "morvenic_core/conversion/json_text_check.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "storage/local/open_file_cache.hpp"

namespace morvenic {

// The base gets no version, which ties the container to the branch head. The constructor starts no
// refresh; the factories below do.
data_container::data_container(std::shared_ptr<morvlog::branch> branch, std::shared_ptr<morvlog::morvlog> log)
    : data_container_base(std::move(branch), std::nullopt, std::move(log))
{
    // What an opened dataset reads is read from the files at their paths
    // now: a local datafile replaced or written again since another
    // container read it is opened afresh (see `storage::renew_file_checks`).
    // A query's snapshot of a container reads what its container read.
    storage::renew_file_checks();
}

data_container::~data_container() = default;

namespace {

// Hands the container on once it is up to date, with its integrity report
// logged when there is one.
async::promise<std::shared_ptr<data_container>> once_refreshed(std::shared_ptr<data_container> container,
                                                               async::promise<bool> refreshed)
{
    // The continuation owns the container, so it stays alive during the refresh even when the
    // caller keeps only the promise.
    return std::move(refreshed).then([container = std::move(container)](bool) {
        const auto report = container->integrity_report();
        if (!report.empty()) {
            base::log_info("morvenic", "\n{}", impl::print_integrity_report(report));
        }
        return container;
    });
}

} // namespace

async::promise<std::shared_ptr<data_container>> data_container::create(std::shared_ptr<morvlog::branch> branch,
                                                                       std::shared_ptr<morvlog::morvlog> log)
{
    auto container = std::make_shared<data_container>(std::move(branch), std::move(log));
    // Started in a statement of its own: inside the call below, the pointer could be moved from
    // before `refresh` was called on it, as the order of arguments is not fixed.
    auto refreshed = container->refresh();
    return once_refreshed(std::move(container), std::move(refreshed));
}

async::promise<std::shared_ptr<data_container>>
data_container::create_on_new_branch(std::shared_ptr<morvlog::branch> branch, std::shared_ptr<morvlog::morvlog> log)
{
    auto container = std::make_shared<data_container>(std::move(branch), std::move(log));
    auto refreshed = container->refresh_as_new_branch();
    return once_refreshed(std::move(container), std::move(refreshed));
}

// The handle points at the base part but shares ownership of the whole container. It needs a
// container already held by a shared pointer, so it cannot be asked for in the constructor.
std::shared_ptr<impl::data_container_base> data_container::base_handle()
{
    return std::shared_ptr<impl::data_container_base>(shared_from_this(), this);
}

std::shared_ptr<column_view> data_container::make_column(std::uint32_t id, const morvenic_core::type& column_type)
{
    // The column is told where the open block ends, because rows may already be in that block when
    // the column is made.
    return current_column_factory()->make_writable(id, column_type, base_handle(), open_block_end());
}

std::uint32_t data_container::open_block_end() const
{
    const auto& ids = row_ids();
    if (ids.current_segment() == impl::row_id_index::no_segment || ids.runs().empty()) {
        return 0;
    }
    // Rows deleted after a column wrote them out keep their places in the
    // block, though the index no longer holds them.
    std::uint32_t end = ids.runs().back().end_offset();
    for (const auto& [id, view] : columns()) {
        if (const auto* c = dynamic_cast<const column*>(view.get())) {
            // If rows 8 and 9 of a ten-row block were deleted after being written out, the index
            // ends at 8 while the column still reports 10, and 10 is the result.
            end = std::max(end, c->block_row_end());
        }
    }
    return end;
}

bool data_container::accepts_snapshot() const
{
    // The `_locked` form is used because the caller already holds the state lock.
    return !has_uncommitted_changes_locked();
}

std::shared_ptr<heimdall::column> data_container::get_column(std::int32_t index) const
{
    const auto view = column_view_at(index);
    auto writable = std::dynamic_pointer_cast<column>(view);
    if (writable == nullptr) {
        throw heimdall::column_does_not_exist(view->name());
    }
    return writable;
}

std::vector<std::shared_ptr<heimdall::column_view>> data_container::column_views() const
{
    std::vector<std::shared_ptr<heimdall::column_view>> writable;
    for (auto& view : columns_in_order()) {
        // One column that is not writable fails the whole call instead of being left out, so
        // positions in the result match the column order.
        if (dynamic_cast<const column*>(view.get()) == nullptr) {
            throw heimdall::column_does_not_exist(view->name());
        }
        writable.push_back(std::move(view));
    }
    return writable;
}

std::vector<heimdall::column_rows>
data_container::request_column_rows(std::int64_t begin, std::int64_t end, storage::fetch_options,
                                    const std::set<std::string, std::less<>>& stored_bytes,
                                    const std::shared_ptr<nd::array_allocator>& allocator) const
{
    // The cast is needed only because `base_handle` is not const; the handle keeps the container
    // alive for the reads.
    return impl::request_rows_together(const_cast<data_container*>(this)->base_handle(), begin, end, stored_bytes,
                                       allocator);
}

bool data_container::has_uncommitted_changes() const
{
    return with_state([&] { return has_uncommitted_changes_locked(); });
}

bool data_container::has_uncommitted_changes_locked() const
{
    // An open segment counts as a change whatever it holds. The columns are scanned only when the
    // container's own lists show nothing.
    if (row_ids().current_segment() != impl::row_id_index::no_segment || !pending_deletions_.empty() ||
        !pending_operations_.empty()) {
        return true;
    }
    const auto& held = columns();
    return std::any_of(held.begin(), held.end(), [](const auto& entry) {
        const auto* writable = dynamic_cast<const column*>(entry.second.get());
        return writable != nullptr && (writable->has_pending_rows() || writable->has_pending_updates());
    });
}

std::uint64_t data_container::uncommitted_row_count() const
{
    return with_state([&]() -> std::uint64_t {
        const auto current = row_ids().current_segment();
        const auto& runs = row_ids().runs();
        // The open segment's rows are looked for in the last run. When that run belongs to another
        // segment, the open one has no live row and the count is 0.
        if (current == impl::row_id_index::no_segment || runs.empty() || runs.back().segment != current) {
            return 0;
        }
        return runs.back().count;
    });
}

std::size_t data_container::pending_operation_count() const
{
    return with_state([&] { return pending_operations_.size(); });
}

impl::row_id_range_set data_container::pending_deletions() const
{
    return with_state([&] { return pending_deletions_; });
}

std::vector<std::unique_ptr<morvlog::operation>> data_container::pending_operations() const
{
    return with_state([&] {
        std::vector<std::unique_ptr<morvlog::operation>> copies;
        copies.reserve(pending_operations_.size());
        for (const auto& op : pending_operations_) {
            // The list owns its operations, so the caller gets clones, which stay valid when a
            // commit or a later change alters the list.
            copies.push_back(op->clone());
        }
        return copies;
    });
}

void data_container::record(std::unique_ptr<impl::data_container_operation> op)
{
    with_state([&] { record_locked(std::move(op)); });
}

void data_container::record_locked(std::unique_ptr<impl::data_container_operation> op)
{
    // Applied before it is queued: in the reverse order, an operation whose application threw
    // would still wait for the next commit.
    apply_own(*op);
    pending_operations_.push_back(std::move(op));
}

// ---------------------------------------------------------------- schema

void data_container::create_column(const std::string& name, const morvenic_core::type& column_type,
                                   std::optional<nd::array> default_value)
{
    with_state([&] { create_column_locked(name, column_type, std::move(default_value)); });
}

// Checks everything first and records last, so a refused column leaves the container unchanged.
// The caller holds the state lock, which keeps the name and id checks true until the operation is
// applied.
void data_container::create_column_locked(const std::string& name, const morvenic_core::type& column_type,
                                          std::optional<nd::array> default_value)
{
    std::set<std::uint32_t> taken;
    for (const auto& definition : *table_schema().view()) {
        if (definition.name == name) {
            throw column_already_exists(name);
        }
        taken.insert(static_cast<std::uint32_t>(definition.id));
    }
    // A type that brings an index of its own is refused here if its rows could never be indexed,
    // before any row is appended.
    if (const auto implicit = impl::implicit_index_type(column_type);
        implicit && impl::rows_never_indexable(column_type, *implicit)) {
        throw invalid_index_creation(name, impl::index_display_name(*implicit), column_type.to_string());
    }
    if (default_value && column_type.is_serial()) {
        throw invalid_column_value_exception(name, "Serial columns do not accept a default value");
    }
    if (default_value) {
        try {
            morvenic_core::check_sample(column_type.element_type(), *default_value);
            // Refused now rather than at every append that takes the default;
            // appends do not check defaults again.
            static_cast<void>(morvenic_core::integer_range_checked(*default_value, column_type.element_type().dtype()));
            morvenic_core::check_json_text_sample(column_type, *default_value);
        } catch (const std::exception& e) {
            // Whatever check failed, the caller gets one exception type that names the column.
            throw invalid_column_value_exception(name, e.what());
        }
    } else if (column_type.is_serial()) {
        // A serial column cannot be given a default, so it gets 0 here.
        default_value = nd::array(std::int64_t{0});
    }
    std::uint32_t id = 0;
    do {
        // Ids are random, so they say nothing about the order of creation. One that a column of
        // the schema already has is drawn again.
        id = static_cast<std::uint32_t>(base::uniform_int(base::random_engine(), 0, 0xFFFFFFFFull));
    } while (taken.contains(id));
    record_locked(std::make_unique<impl::create_column_op>(column_type, id, name, std::move(default_value)));
}

void data_container::drop_column(std::uint32_t id)
{
    std::optional<async::promise<void>> released;
    with_state([&] {
        auto* dropped = writable_column_by_id_locked(id);
        if (dropped != nullptr) {
            // Released while the container still holds the column, and in the same hold of the
            // lock as the drop, so no other change comes between the two.
            released = dropped->release_dropped_data();
        }
        drop_column_locked(id);
    });
    // Detached after the lock is let go: its continuations may run at once.
    if (released) {
        async::detach(std::move(*released));
    }
}

void data_container::drop_column_locked(std::uint32_t id)
{
    // The count is taken before the drop is applied, so 1 means that no column will be left.
    if (columns().size() == 1) {
        // The rows that exist only in memory go with the last column. What
        // was already recorded stays: the deletions of stored rows and the
        // operations on other state are still committed, so no stored row
        // comes back and nothing pending is lost silently.
        if (row_ids().current_segment() != impl::row_id_index::no_segment) {
            row_ids().remove_last_run();
        }
    }
    auto op = std::make_unique<impl::drop_column_op>();
    op->id = id;
    record_locked(std::move(op));
}

void data_container::rename_column(std::uint32_t id, const std::string& name)
{
    auto op = std::make_unique<impl::rename_column_op>();
    op->id = id;
    op->name = name;
    // Neither the id nor the name is checked here; a refusal can come only from applying the
    // operation, which happens before it is queued.
    record(std::move(op));
}

async::promise<void> data_container::set_creds_key(const std::string& key, std::optional<std::string> token)
{
    with_state([&] {
        // A key already held is refused before the platform is asked, even when it equals the new
        // one.
        if (const auto& held = creds_key_locked()) {
            throw creds_key_already_assigned(key, *held);
        }
    });
    // Keeps the container alive until the continuation has run, since the caller may let go of it
    // meanwhile.
    auto self = base_handle();
    // Recorded only once the platform answered: a refused key leaves
    // nothing to commit.
    return impl::data_container_base::set_creds_key(key, std::move(token))
        .then(
            [self, key] {
                // The first hold of the lock ended before the request was sent, so the lock is
                // taken again here, on whichever thread the continuation runs.
                self->with_state([&] {
                    auto op = std::make_unique<impl::set_creds_key_op>();
                    op->creds_key = key;
                    // The handle has the base type, which lacks `record_locked`. The cast holds
                    // because the handle was made from this very object, and the `_locked` form
                    // fits because the lock is held.
                    std::static_pointer_cast<data_container>(self)->record_locked(std::move(op));
                });
            },
            async::continuation_target::any_thread());
}

morvlog::compactor data_container::make_compactor() const
{
    return impl::make_light_compactor(log());
}

} // namespace morvenic
