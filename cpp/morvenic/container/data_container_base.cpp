/*
 * Answers lookups on a branch's table state, feeds operations into it and resolves its credentials
 * key. Public lookups take the state lock and often delegate to `_locked` forms, which must be
 * called with it already held. Columns are kept by id, while names and positions go through the
 * schema first. Operations arrive by `apply_locked`; `apply_own` and `apply_index_block` also
 * count the change, which tells a later refresh that the state has moved on since the last
 * rebuild. The credentials step waits for the platform without the lock and takes it only to
 * install the answer.
 */
#include "morvenic/container/data_container_base.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/container/throw_exception.hpp>

#include "base/logger.hpp"
#include "base/system_resources.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/container/container_applier.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holder.hpp"
#include "morvlog/log/storage_descriptor.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "query_core/index_holder.hpp"
#include "storage/linked/link_storage_provider.hpp"
#include "storage/linked/platform_client.hpp"

namespace morvenic::impl {

namespace {

// The floor applies to available memory only; the address-space cap is taken afterwards and may
// push the budget below it.
constexpr std::uint64_t minimum_reader_cache = 2'000'000'000ull;

} // namespace

// Member order matters here: the reader cache is sized by the budget and the local file hold reads
// `log_`, so both must stay declared after the members they use.
data_container_base::data_container_base(std::shared_ptr<morvlog::branch> branch, std::optional<std::string> version,
                                         std::shared_ptr<morvlog::morvlog> log)
    : branch_(std::move(branch))
    , version_(std::move(version))
    , log_(std::move(log))
    // A reading of at most a fifth of a second ago: containers are opened
    // many at a time (one per query result), and the memory files cost more
    // to read than the rest of the construction.
    , reader_cache_budget_(reader_cache_budget_for(base::recent_available_memory(), base::address_space_limit()))
{
}

data_container_base::~data_container_base() = default;

storage::open_file_cache::root_hold data_container_base::hold_local_files(const morvlog::morvlog* log)
{
    // Runs while the members are still being initialised, hence static with the log passed in. A
    // log without a manager or reader yields an empty hold.
    if (log == nullptr || !log->manager() || !log->manager()->reader) {
        return {};
    }
    return storage::shared_open_files().hold_root(storage::local_root_of(*log->manager()->reader));
}

std::uint64_t data_container_base::reader_cache_budget_for(std::uint64_t available,
                                                           std::uint64_t address_space_limit) noexcept
{
    // The two branches meet at 20'000'000'000 bytes, where a tenth equals the minimum. With
    // 64'000'000'000 available the budget is 6'400'000'000.
    const auto budget = available <= 19'999'999'999ull ? minimum_reader_cache : available / 10;
    // A limit of 8'000'000'000 caps the budget at 1'000'000'000, under the usual minimum. With no
    // limit the eighth is so large that the memory figure decides.
    return std::min(budget, address_space_limit / 8);
}

std::shared_ptr<morvlog::snapshot> data_container_base::snapshot() const
{
    // The lambda returns by value, so the shared reference is copied before the lock is let go.
    return with_state([&] { return snapshot_; });
}

std::vector<integrity_issue> data_container_base::integrity_report() const
{
    return with_state([&] { return report_; });
}

std::optional<std::string> data_container_base::creds_key() const
{
    return with_state([&] { return creds_key_; });
}

void data_container_base::add_integrity_issue(integrity_issue issue)
{
    with_state([&] {
        // In front of the rebuild's entries, which the next rebuild replaces.
        const auto at = std::min(rebuild_issues_from_, report_.size());
        // With five entries and the rebuild's starting at 3, the issue lands at 3 and the mark
        // moves to 4, so the rebuild's two entries stay behind it. Without the step of one, the
        // next rebuild would discard this issue.
        report_.insert(report_.begin() + static_cast<std::ptrdiff_t>(at), std::move(issue));
        rebuild_issues_from_ = at + 1;
    });
}

bool data_container_base::add_integrity_issue_once(integrity_issue issue)
{
    // The search and the insertion share one hold, so two threads reporting the same issue cannot
    // both add it.
    return with_state([&] {
        // Searches the whole report, the rebuild's entries included.
        const bool known = std::any_of(report_.begin(), report_.end(), [&](const integrity_issue& held) {
            return held.code == issue.code && held.message == issue.message;
        });
        if (!known) {
            // Kept in front of the rebuild's entries, like every entry a
            // rebuild did not make.
            const auto at = std::min(rebuild_issues_from_, report_.size());
            report_.insert(report_.begin() + static_cast<std::ptrdiff_t>(at), std::move(issue));
            rebuild_issues_from_ = at + 1;
        }
        return !known;
    });
}

// ---------------------------------------------------------------- lookups

const std::shared_ptr<column_view>* data_container_base::find_column_locked(std::uint32_t id) const
{
    expect_state_lock();
    const auto it = columns_.find(id);
    // Points into the map's own node: inserting other columns leaves it valid, erasing this one
    // does not.
    return it == columns_.end() ? nullptr : &it->second;
}

const std::shared_ptr<column_view>& data_container_base::column_by_id_locked(std::uint32_t id) const
{
    const auto* found = find_column_locked(id);
    if (found == nullptr) {
        throw heimdall::column_does_not_exist(static_cast<std::int64_t>(id));
    }
    return *found;
}

column* data_container_base::writable_column_by_id_locked(std::uint32_t id) const
{
    // The raw pointer is owned by the map's entry and is null when the column has no writable
    // form.
    return dynamic_cast<column*>(column_by_id_locked(id).get());
}

std::uint32_t data_container_base::column_id_by_name_locked(std::string_view name) const
{
    expect_state_lock();
    const auto view = schema_.view();
    // A scan in schema order with an exact comparison; if a name occurred twice, the first
    // definition would win.
    for (const auto& definition : *view) {
        if (definition.name == name) {
            return static_cast<std::uint32_t>(definition.id);
        }
    }
    throw heimdall::column_does_not_exist(name);
}

std::shared_ptr<column_view> data_container_base::column_by_id(std::uint32_t id) const
{
    // `column_by_id_locked` returns a reference into the map, but the lambda's deduced return type
    // makes a copy of it. Returning the reference itself would let it outlive the lock.
    return lookup_state([&] { return column_by_id_locked(id); });
}

std::shared_ptr<column> data_container_base::writable_column_by_id(std::uint32_t id) const
{
    // The cast needs no lock, since the shared reference already keeps the column alive.
    return std::dynamic_pointer_cast<column>(column_by_id(id));
}

std::shared_ptr<column_view> data_container_base::column_view_at(std::int32_t position) const
{
    return lookup_state([&] {
        const auto view = schema_.view();
        // The cast also rejects negative positions: -1 becomes 4294967295, which is beyond the
        // size.
        if (static_cast<std::uint32_t>(position) >= view->size()) {
            boost::container::throw_out_of_range("vector::at out of range");
        }
        return column_by_id_locked(static_cast<std::uint32_t>((*view)[static_cast<std::size_t>(position)].id));
    });
}

std::vector<std::shared_ptr<column_view>> data_container_base::columns_in_order() const
{
    return lookup_state([&] {
        const auto view = schema_.view();
        std::vector<std::shared_ptr<column_view>> ordered;
        ordered.reserve(view->size());
        for (const auto& definition : *view) {
            // Throws when the schema lists an id that has no column object, so the result never
            // holds gaps.
            ordered.push_back(column_by_id_locked(static_cast<std::uint32_t>(definition.id)));
        }
        return ordered;
    });
}

std::uint32_t data_container_base::column_id_by_name(std::string_view name) const
{
    return with_state([&] { return column_id_by_name_locked(name); });
}

std::uint64_t data_container_base::row_count() const
{
    return lookup_state([&] { return row_ids_.size(); });
}

std::int32_t data_container_base::column_count() const
{
    // `schema_view` takes the state lock itself, so a caller that already holds it must not call
    // this.
    return static_cast<std::int32_t>(schema_view()->size());
}

std::shared_ptr<heimdall::schema_view> data_container_base::schema_view() const
{
    return lookup_state([&] { return schema_.view(); });
}

icm::json data_container_base::location_json() const
{
    // The log's own descriptor: "writer" only when the log can write (an
    // empty writer would send a reopened read-only dataset to the storage
    // root), and no secrets, since locations travel in pickles and logs.
    auto out = morvlog::impl::storage_descriptor_to_json(*log_);
    out.set("branch_id", icm::json(branch_->id()));
    return out;
}

std::vector<std::pair<std::string, std::uint64_t>> data_container_base::referenced_files() const
{
    std::vector<std::pair<std::string, std::uint64_t>> files;
    // The copied reference keeps the snapshot alive, so the walk over its commits runs without the
    // lock.
    const auto held = snapshot();
    if (!held) {
        return files;
    }
    for (const auto& c : held->commits) {
        for (const auto& op : c->operations) {
            // Operations of other kinds carry no datafiles for this list and are passed over.
            if (const auto* dc = dynamic_cast<const data_container_operation*>(op.get())) {
                dc->visit_datafiles(
                    [&](const morvenic_core::datafile& file) { files.emplace_back(file->path, file->bytes); });
            }
        }
    }
    // Orders by path, then by size. Repeats are kept: a file visited twice is listed twice.
    std::sort(files.begin(), files.end());
    return files;
}

// ---------------------------------------------------------------- context

std::shared_ptr<storage::reader> data_container_base::link_resolver() const
{
    // Null until a provider has been stored; the load is atomic because conversions may come here
    // without the lock.
    return link_provider_.load();
}

std::shared_ptr<storage::writer> data_container_base::link_writer() const
{
    // Links are written through the dataset's own writer, while reading them goes through the
    // separate link provider.
    return log_->manager()->writer;
}

std::shared_ptr<storage::reader> data_container_base::dataset_reader() const
{
    return log_->manager()->reader;
}

std::shared_ptr<storage::writer> data_container_base::dataset_writer() const
{
    return log_->manager()->writer;
}

std::uint32_t data_container_base::current_column_id() const
{
    throw std::logic_error("current_column_id() not available on data_container_base; use column_convert_context");
}

async::promise<std::uint64_t> data_container_base::claim_serial_range(std::uint64_t)
{
    throw std::logic_error("claim_serial_range() not available on data_container_base; use column_convert_context");
}

// ---------------------------------------------------------------- applier

void data_container_base::apply_locked(data_container_operation& op)
{
    expect_state_lock();
    // The applier is made for this one operation, and the operation itself decides what to call on
    // it.
    container_applier applier(*this);
    op.apply(applier);
}

void data_container_base::apply_own(data_container_operation& op)
{
    expect_state_lock();
    // Counted before the operation runs, so one that throws halfway still marks the state as
    // changed.
    ++own_changes_;
    apply_locked(op);
}

void data_container_base::apply_index_block(const add_indexed_block_op& op)
{
    expect_state_lock();
    // Counted even if the block is ignored below, which costs at most a fuller rebuild.
    ++own_changes_;
    const auto& column = column_by_id_locked(op.columnId);
    // Null both when the column has no holder and when its holder is of another class.
    auto holder = std::dynamic_pointer_cast<index_holder>(column->holder());
    // A block of an index the column no longer carries (dropped later in the
    // log, or never created) has nobody to serve.
    if (!holder) {
        return;
    }
    // The holder reads the payload as its own kind of block: another kind
    // would be read as what it is not.
    if (!holder->accepts_block(op)) {
        base::log_warning("morvenic", "Ignored a {} operation for column '{}', whose index is {}", op.type_name(),
                          column->name(), holder->index_type_name());
        return;
    }
    if (auto refused = holder->apply_block(op, row_ids_)) {
        // Appended at the end, among the rebuild's entries, so the next rebuild replaces it,
        // unlike issues added through `add_integrity_issue`.
        report_.push_back(std::move(*refused));
    }
}

async::promise<void> data_container_base::set_creds_key(const std::string& key, std::optional<std::string> token)
{
    const auto reader = dataset_reader();
    // A missing reader gives empty options, so it is rejected by the same check as a dataset
    // without "ds_name".
    const auto options = reader ? reader->options() : storage::settings_map{};
    if (!options.contains("ds_name")) {
        throw invalid_creds_key_assignment(key, reader ? reader->url() : std::string());
    }
    const auto org = options.at("org_id");
    if (!token) {
        const auto held = options.find("token");
        token = held != options.end() ? held->second : storage::current_platform_token();
    }
    auto [answer, resolved] = async::make_promise_handle<void>();
    // The callback holds this handle, so the container outlives the request even if its other
    // holders let go.
    auto self = base_handle();
    auto lookup = client::generate_links_factory(*token);
    lookup(org, key, [self, answer = answer, key](std::shared_ptr<storage::reader> provider, std::exception_ptr error) {
        if (error) {
            answer.set_exception(std::move(error));
            return;
        }
        // Key, provider and flag change in one hold, so a thread holding the lock never sees the
        // key without its provider.
        self->with_state([&] {
            self->link_provider_.store(std::move(provider));
            self->creds_key_ = key;
            self->creds_resolved_ = true;
        });
        // Settled after the lock is let go: a continuation running inline may take the lock, which
        // would abort if it were still held.
        answer.set_value();
    });
    return std::move(resolved);
}

async::promise<bool> data_container_base::resolve_recorded_creds_key(bool changed)
{
    // Once a provider is stored this gives nothing, so later refreshes do not ask the platform
    // again.
    const auto key = with_state([&]() -> std::optional<std::string> {
        return creds_key_ && !link_provider_.load() ? creds_key_ : std::nullopt;
    });
    const auto reader = dataset_reader();
    // Checking "ds_name" here keeps `set_creds_key` from throwing for a dataset that is not
    // connected to the platform.
    if (!key || !reader || !reader->options().contains("ds_name")) {
        return async::make_fulfilled_promise(changed);
    }
    // The continuation only returns a captured flag and touches no state, so it may run on any
    // thread.
    return set_creds_key(*key, std::nullopt)
        .then([changed] { return changed; }, async::continuation_target::any_thread());
}

std::pair<std::uint64_t, bool> data_container_base::map_through_heavy_remaps(std::uint64_t row_id) const
{
    // Without remaps each id is kept as it is, and the superseded blocks are not consulted.
    if (heavy_remaps_.empty()) {
        return {row_id, true};
    }
    std::uint64_t current = row_id;
    bool matched = false;
    // Each remap receives the result of the one before, so list order matters. If the first maps 7
    // to 107 and the second maps 107 to 250, the result is 250; if the second does not know 107,
    // it stays 107.
    for (const auto* remap : heavy_remaps_) {
        const auto [to, known] = remap->map_row_id(current);
        if (known) {
            current = to;
            matched = true;
        }
    }
    if (matched) {
        return {current, true};
    }
    // Tests the segment of the original id. A row no remap knows, in a superseded block, has no
    // place any more; the 0 returned with false is not a row id to use.
    if (superseded_blocks_.contains(row_id_index::segment_of(row_id))) {
        return {0, false};
    }
    return {row_id, true};
}

} // namespace morvenic::impl
