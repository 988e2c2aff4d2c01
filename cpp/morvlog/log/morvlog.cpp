#include "morvlog/log/morvlog.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/commit_index.hpp"
#include "morvlog/commit/commit_writer.hpp"
#include "morvlog/impl/log_state.hpp"
#include "morvlog/impl/telemetry_span.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/meta_records.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"
#include "storage/cache/cache_layers.hpp"

namespace morvlog {

namespace {

using async::targets::here;

// The id of the last createBranch of `name` that no later deleteBranch of
// that id cancels.
std::optional<std::string> resolve_branch(const std::vector<base::read_buffer>& files,
                                          const std::vector<commit_file>& listed, std::string_view name)
{
    std::optional<std::string> found;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto plain = decode_stored_commit(listed[i].path, files[i]);
        for (const auto& line : split_commit_lines(listed[i].path, plain)) {
            if (auto created = line.find("createBranch")) {
                if ((*created)["name"].get_string() == name) {
                    auto id = (*created)["id"].as_string();
                    check_branch_id(id);
                    found = std::move(id);
                }
            } else if (auto deleted = line.find("deleteBranch")) {
                if (found && (*deleted)["id"].get_string() == *found) {
                    found.reset();
                }
            }
        }
    }
    return found;
}

// Writes the meta branch's first commit with `operations` and its counter
// (2), then notes the counter; with a payload, keeps the bytes and the
// stored file in it.
async::promise<void> store_first_commit(const std::shared_ptr<storage::writer>& writer,
                                        const std::shared_ptr<transaction>& first,
                                        const std::shared_ptr<committed_payload>& payload)
{
    try {
        auto location = ::morvlog::impl::display_location(*writer->get_reader());
        return ::morvlog::impl::write_transaction(*first, meta_first_commit_path(), writer, payload)
            .then(
                [writer](commit_file) {
                    // The log is new: its counter is created rather than read first.
                    return create_or_raise_cas_counter(writer, next_base_path(meta_branch_id), 2, 100);
                },
                here())
            .then([location = std::move(location)] { ::morvlog::impl::cache_next_base(location, meta_branch_id, 2); },
                  here());
    } catch (...) {
        return async::make_error_promise<void>(std::current_exception());
    }
}

std::shared_ptr<transaction> first_transaction(std::vector<operation_ptr> operations,
                                               std::optional<std::string> message)
{
    auto first = std::make_shared<transaction>();
    first->operations = std::move(operations);
    first->message = std::move(message);
    return first;
}

// `store_first_commit` where no log exists yet; `log_exists_exception` when
// the store holds a first commit, plain or compressed.
async::promise<void> write_first_commit(const std::shared_ptr<storage::writer>& writer,
                                        std::vector<operation_ptr> operations, std::optional<std::string> message)
{
    auto first = first_transaction(std::move(operations), std::move(message));
    return first_commit_exists(writer->get_reader())
        .then(
            [writer, first](bool exists) {
                if (exists) {
                    throw log_exists_exception(::morvlog::impl::display_location(*writer));
                }
                return store_first_commit(writer, first, nullptr);
            },
            here());
}

} // namespace

morvlog::impl::impl(std::shared_ptr<commit_files_manager> m)
    : manager(std::move(m))
    , meta(std::make_shared<branch>(std::string(meta_branch_id), "Meta Branch", 0))
{
}

morvlog::morvlog(std::shared_ptr<storage::writer> writer)
{
    auto reader = storage::layered_reader_of(*writer);
    impl_ = std::make_shared<impl>(
        std::make_shared<commit_files_manager>(commit_files_manager{std::move(writer), std::move(reader)}));
}

morvlog::morvlog(std::shared_ptr<storage::reader> reader)
    : impl_(std::make_shared<impl>(
          std::make_shared<commit_files_manager>(commit_files_manager{nullptr, std::move(reader)})))
{
}

morvlog::~morvlog() = default;

async::promise<std::shared_ptr<morvlog>> morvlog::open(std::shared_ptr<storage::reader> reader)
{
    return async::make_fulfilled_promise(std::make_shared<morvlog>(std::move(reader)));
}

async::promise<std::shared_ptr<morvlog>> morvlog::create(std::shared_ptr<storage::writer> writer,
                                                         std::vector<operation_ptr> operations,
                                                         std::optional<std::string> message)
{
    return write_first_commit(writer, std::move(operations), std::move(message))
        .then([writer] { return std::make_shared<morvlog>(writer); }, here());
}

async::promise<std::pair<std::shared_ptr<morvlog>, std::shared_ptr<snapshot>>>
morvlog::create_in_new_store(std::shared_ptr<storage::writer> writer, std::vector<operation_ptr> operations,
                             std::optional<std::string> message)
{
    auto payload = std::make_shared<committed_payload>();
    // The store was made for this log and nobody else writes to it: it holds
    // no first commit to test for. Were it to hold one, the exclusive write
    // of the first commit fails all the same, before anything is written.
    return store_first_commit(writer, first_transaction(std::move(operations), std::move(message)), payload)
        .then(
            [writer, payload] {
                auto log = std::make_shared<morvlog>(writer);
                const auto& manager = log->manager();
                // What a listing of the meta branch finds in the new store:
                // the one file just written, with the size and time its write
                // reported, under the counter the creation stored.
                auto raw = ::morvlog::impl::build_listed_raw_snapshot(
                    log->meta_branch(), ::morvlog::impl::display_location(*manager->reader), std::nullopt,
                    {payload->file.value()});
                raw->counter = 2;
                // Made as a snapshot's build parses the file it reads: the
                // stored bytes decode to the plain ones kept here, whose
                // records read back as the copies made when they were
                // written.
                const auto& written = raw->commits.back();
                const auto registry = current_operation_registry();
                {
                    std::lock_guard guard(written->lock);
                    read_written_commit(*written, payload->bytes, std::move(payload->read_back), payload->message,
                                        payload->client_seconds, registry.get());
                }
                return ::morvlog::impl::resolve_raw_snapshot(manager, std::move(raw), false)
                    .then(
                        [manager](std::shared_ptr<raw_snapshot> resolved) {
                            return snapshot_builder::build(manager, std::move(resolved));
                        },
                        here())
                    .then(
                        [log](std::shared_ptr<snapshot> meta) {
                            return std::pair<std::shared_ptr<morvlog>, std::shared_ptr<snapshot>>{log, std::move(meta)};
                        },
                        here());
            },
            here());
}

async::promise<std::optional<std::string>> morvlog::find_branch_id(std::string_view name, std::int64_t max_age_ms)
{
    if (max_age_ms > 0) {
        std::lock_guard lock(lookups_->mutex);
        const auto it = lookups_->entries.find(name);
        if (it != lookups_->entries.end() &&
            std::chrono::steady_clock::now() - it->second.stored < std::chrono::milliseconds(max_age_ms)) {
            return async::make_fulfilled_promise(it->second.id);
        }
    }
    // A range file holds the branch records of the files it stands for:
    // those are not read again.
    return ::morvlog::impl::read_meta_records(impl_->manager->reader)
        .then(
            [cache = lookups_, key = std::string(name)](::morvlog::impl::meta_records records) {
                auto id = resolve_branch(records.files, records.listed, key);
                std::lock_guard lock(cache->mutex);
                cache->entries.insert_or_assign(key, cached_lookup{id, std::chrono::steady_clock::now()});
                return id;
            },
            here());
}

async::promise<std::shared_ptr<snapshot>> morvlog::load_snapshot(std::shared_ptr<branch> owner,
                                                                 std::optional<std::string> version)
{
    auto manager = impl_->manager;
    std::optional<std::string> requested = version;
    auto built =
        ::morvlog::impl::load_raw_snapshot(manager, std::move(owner), std::move(version))
            .then([manager](
                      std::shared_ptr<raw_snapshot> raw) { return snapshot_builder::build(manager, std::move(raw)); },
                  here());
    if (!requested) {
        return built;
    }
    // A version whose files are gone is reported by the text it was asked
    // for, not by the name of the commit file that went missing.
    auto [handle, result] = async::make_promise_handle<std::shared_ptr<snapshot>>();
    std::move(built).then(
        [handle, text = std::move(*requested)](async::result<std::shared_ptr<snapshot>>&& r) {
            if (!r.has_exception()) {
                async::settle_with(handle, std::move(r));
                return;
            }
            try {
                std::rethrow_exception(r.exception());
            } catch (const version_not_found_exception&) {
                handle.set_exception(std::make_exception_ptr(version_not_found_exception(text)));
            } catch (...) {
                handle.set_exception(std::current_exception());
            }
        },
        here());
    return std::move(result);
}

async::promise<std::shared_ptr<snapshot>> morvlog::installed_snapshot(const std::shared_ptr<branch>& owner,
                                                                      std::string_view stem)
{
    auto raw = ::morvlog::impl::installed_raw_snapshot_ending_in(*owner, stem);
    if (!raw) {
        return async::make_fulfilled_promise(std::shared_ptr<snapshot>());
    }
    return snapshot_builder::build(impl_->manager, std::move(raw));
}

async::promise<std::shared_ptr<snapshot>> morvlog::new_branch_snapshot(const std::shared_ptr<branch>& owner)
{
    if (owner->cached_raw_snapshot()) {
        return load_snapshot(owner);
    }
    auto manager = impl_->manager;
    try {
        // An empty listing under an absent counter: no files, none above a
        // counter of 0.
        auto raw = ::morvlog::impl::build_listed_raw_snapshot(
            owner, ::morvlog::impl::display_location(*manager->reader), std::nullopt, {});
        return ::morvlog::impl::resolve_raw_snapshot(manager, std::move(raw), false)
            .then(
                [manager](std::shared_ptr<raw_snapshot> resolved) {
                    return snapshot_builder::build(manager, std::move(resolved));
                },
                here());
    } catch (...) {
        return async::make_error_promise<std::shared_ptr<snapshot>>(std::current_exception());
    }
}

std::shared_ptr<transaction> morvlog::begin_transaction(std::shared_ptr<branch> owner)
{
    auto t = std::make_shared<transaction>();
    impl::pending_commit record;
    record.t = t;
    record.owner = std::move(owner);
    impl_->with_queue([&record](impl::commit_queue& q) { q.entries.push_back(std::move(record)); });
    return t;
}

std::shared_ptr<transaction> morvlog::begin_transaction(std::shared_ptr<branch> owner, lock held)
{
    auto t = std::make_shared<transaction>();
    impl::pending_commit record;
    record.t = t;
    record.owner = std::move(owner);
    record.held_lock = std::make_shared<lock>(std::move(held));
    impl_->with_queue([&record](impl::commit_queue& q) { q.entries.push_back(std::move(record)); });
    return t;
}

bool morvlog::has_open_transactions() const
{
    return impl_->with_queue([](const impl::commit_queue& q) { return !q.entries.empty(); });
}

async::promise<void> morvlog::abandon(std::shared_ptr<transaction> t)
{
    struct taken {
        std::shared_ptr<lock> held;
        std::shared_ptr<transaction> next;
        std::shared_ptr<branch> next_owner;
        bool next_force = false;
    };
    auto out = impl_->with_queue([&t](impl::commit_queue& q) {
        taken found;
        const auto it = std::find_if(q.entries.begin(), q.entries.end(),
                                     [&t](const impl::pending_commit& record) { return record.t == t; });
        if (it == q.entries.end() || it->result) {
            return found;
        }
        const bool head = it == q.entries.begin();
        found.held = std::move(it->held_lock);
        q.entries.erase(it);
        // A commit requested behind the head waited for it to finish: it
        // starts now.
        if (head && !q.draining && !q.entries.empty() && q.entries.front().result) {
            q.draining = true;
            found.next = q.entries.front().t;
            found.next_owner = q.entries.front().owner;
            found.next_force = q.entries.front().force_commit;
        }
        return found;
    });
    if (out.next) {
        impl_->start_commit(std::move(out.next), std::move(out.next_owner), out.next_force);
    }
    if (!out.held || !out.held->held()) {
        return async::make_fulfilled_void();
    }
    return lock::release(std::move(*out.held));
}

bool morvlog::open_transaction_holds_lock() const
{
    return impl_->with_queue([](const impl::commit_queue& q) {
        return std::any_of(q.entries.begin(), q.entries.end(), [](const impl::pending_commit& record) {
            return record.held_lock && record.held_lock->held();
        });
    });
}

async::promise<std::string> morvlog::commit(std::shared_ptr<transaction> t, std::optional<compactor> merge,
                                            bool skip_compaction)
{
    // The span ends once the outcome (stem or error) has been delivered.
    auto span = std::make_unique<::morvlog::impl::telemetry_span>("morvlog.commit",
                                                                  ::morvlog::impl::telemetry_span::attributes{});
    auto [handle, result] = async::make_promise_handle<std::string>();
    auto submitted = impl_->submit_commit(t, std::move(merge), skip_compaction);
    // The span stays open until the outcome is delivered, but not as this
    // thread's current span: what the caller does next is not part of it.
    span->leave_scope();
    std::move(submitted).then(
        [state = impl_, handle, span = std::move(span)](async::result<std::string>&& outcome) mutable {
            async::forward_to(handle, std::move(outcome));
            span.reset();
        },
        here());
    return std::move(result);
}

const std::shared_ptr<branch>& morvlog::meta_branch() const
{
    return impl_->meta;
}

const std::shared_ptr<commit_files_manager>& morvlog::manager() const
{
    return impl_->manager;
}

bool morvlog::is_read_only() const
{
    return impl_->manager->writer == nullptr;
}

} // namespace morvlog
