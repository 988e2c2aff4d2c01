/*
 * Takes a log's queued transactions through to stored commit files, one at a time and in queue
 * order. Submitting attaches a result handle to the queued entry and starts it if it is at the
 * front and nothing is running; completing it removes the entry, settles the handle and starts the
 * next submitted one. In between, a commit id is claimed, the file is named and written, and the
 * branch's cached raw snapshot is extended. Ordered transactions also wait for lower ids and see a
 * current snapshot before their write. The queue and the draining flag are shared state, changed
 * under queue_mutex.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "async/retryable_promise.hpp"
#include "base/logger.hpp"
#include "morvlog/cas_counter.hpp"
#include "morvlog/commit_writer.hpp"
#include "morvlog/exceptions.hpp"
#include "morvlog/impl/log_state.hpp"
#include "morvlog/listing.hpp"
#include "morvlog/version_id.hpp"

namespace morvlog {

namespace {

// Applies to the JSON of each operation, not to the transaction's total: 32767 characters still
// counts as small, 32768 does not.
constexpr std::size_t small_operation_limit = 0x7FFF;
// Bounds what a hole below an id can cost: if the missing file never appears, a later ordered
// commit waits this long and then goes on.
constexpr std::int64_t predecessor_wait_ms = 2000;
// Thrown by the predecessor check and matched by its text in is_waiting_error, so both must use
// this one constant.
constexpr const char* waiting_for_predecessors = "waiting for predecessor commits";

// Continuations may run on any thread, which is why the lambdas capture shared pointers and
// copies, not references to locals.
async::continuation_target here() { return async::continuation_target::any_thread(); }

bool is_small(const transaction& t)
{
    // True for a transaction with no operations, so a forced empty commit counts as small.
    return std::all_of(t.operations.begin(), t.operations.end(), [](const operation_ptr& op) {
        return !op->is_maintenance() && op->to_json().size() <= small_operation_limit;
    });
}

bool is_waiting_error(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const exception& e) {
        return e.message() == waiting_for_predecessors;
    } catch (...) {
        return false;
    }
}

// Fulfilled once every id below `id` is listed, or after the wait gives up
// (logged); never fails on a missing predecessor.
async::promise<void> wait_for_predecessors(std::shared_ptr<commit_files_manager> manager, std::string branch_id,
                                           std::uint32_t id)
{
    if (id < 2) {
        return async::make_fulfilled_void();
    }
    async::retry_policy policy;
    // Attempts are left practically unlimited so that the deadline decides when the wait ends.
    policy.max_attempts = std::numeric_limits<std::int32_t>::max();
    policy.deadline_ms = predecessor_wait_ms;
    policy.deadline_enforced = true;
    policy.initial_delay_ms = 20;
    policy.max_delay_ms = 250;
    policy.jitter = 1.0;
    // A gap in the listing is worth another look; any other error, such as a failed listing, is
    // passed on to the caller.
    policy.is_retryable = is_waiting_error;
    auto check = [manager, branch_id, id] {
        return list_commit_files(manager->reader, branch_id)
            .then(
                [id](std::vector<commit_file> files) {
                    // Counts the unbroken run of ids from 1, relying on a listing in ascending
                    // order. For id 5, files 1, 2, 2, 4 leave expected at 3: the second 2 is
                    // passed over and 4 reveals the hole, so the check throws. Files 1 to 4 bring
                    // expected to 5 and it passes.
                    std::uint32_t expected = 1;
                    for (const auto& f : files) {
                        const auto cid = f.commit_id();
                        if (cid >= id) {
                            break;
                        }
                        if (cid == expected) {
                            ++expected;
                        } else if (cid > expected) {
                            break;
                        }
                    }
                    if (expected < id) {
                        throw exception(waiting_for_predecessors);
                    }
                },
                here());
    };
    // A separate handle lets a wait that ran out end as success while other errors still fail.
    auto [handle, result] = async::make_promise_handle<void>();
    async::make_retryable_promise(std::move(check), std::move(policy))
        .then(
            [handle, branch_id, id](async::result<void>&& r) {
                if (r.has_exception() && !is_waiting_error(r.exception())) {
                    handle.set_exception(r.exception());
                    return;
                }
                if (r.has_exception()) {
                    base::log_warning("morvenic", "Finalizer for branch '{}' base {}: predecessor commits did not "
                                                  "materialize within {} ms; proceeding with possibly-stale snapshot.",
                                      branch_id, id, predecessor_wait_ms);
                }
                handle.set_value();
            },
            here());
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(result);
}

// Extends the branch's cached raw snapshot with the new commit when it is
// the direct successor of the cached state. The commit file is durable by
// now: nothing here may fail the commit, or a retrying caller would write it
// a second time.
void publish(const std::shared_ptr<branch>& owner, const committed_payload& payload)
{
    if (!payload.file) {
        return;
    }
    try {
        auto cached = owner->cached_raw_snapshot();
        const auto registry = current_operation_registry();
        if (!cached || !registry) {
            return;
        }
        // An empty cached snapshot counts as ending at id 0, so only commit 1 extends it. With a
        // last id of 7, commit 8 is appended and commit 9 leaves the cache alone, since 8 would be
        // missing.
        const std::uint32_t last = cached->commits.empty() ? 0 : cached->commits.back()->file->commit_id();
        if (payload.file->commit_id() != last + 1) {
            return;
        }
        auto c = std::make_shared<commit>(commit_from_file(*payload.file, 0, std::nullopt, std::string(default_release)));
        // Parses the bytes kept in the payload, so the new file need not be read back from
        // storage.
        parse_commit_lines(*c, split_commit_lines(payload.file->path, payload.bytes), registry.get());
        // Builds a new snapshot and leaves the cached one unmodified, as others may still hold it;
        // the earlier commits are shared by pointer.
        auto next = std::make_shared<raw_snapshot>();
        next->owner = owner;
        next->commits = cached->commits;
        next->commits.push_back(c);
        version_chain chain;
        if (owner->base()) {
            chain.base_branch_id = owner->id();
        }
        for (const auto& entry : next->commits) {
            chain.add_file(entry->stem);
        }
        c->version_id = make_version_id(chain);
        next->version = c->version_id;
        // The cache is read again because another thread may have replaced it during the parsing;
        // an equal or newer version stays.
        const auto current = owner->cached_raw_snapshot();
        if (!current || current->version < next->version) {
            owner->set_cached_raw_snapshot(std::move(next));
        }
    } catch (const std::exception& e) {
        base::log_warning("morvenic", "Commit {} is stored; its cached snapshot was not extended: {}",
                          payload.file->stem(), e.what());
    }
}

} // namespace

async::promise<std::string> morvlog::impl::submit_commit(const std::shared_ptr<transaction>& t,
                                                         std::optional<compactor> merge, bool skip_compaction)
{
    std::unique_lock lock(queue_mutex);
    const auto it = std::find_if(queue.begin(), queue.end(), [&](const pending_commit& r) { return r.t == t; });
    // An entry that already has a handle was submitted before, and a finished one has left the
    // queue; both are refused.
    if (it == queue.end() || it->result) {
        return async::make_error_promise<std::string>(std::make_exception_ptr(
            exception("The transaction was not begun on this log or is already being committed")));
    }
    it->merge = std::move(merge);
    it->skip_compaction = skip_compaction;
    auto [handle, result] = async::make_promise_handle<std::string>();
    it->result = handle;
    // The entry stays queued with its handle, and complete_commit starts it once it reaches the
    // front. An entry ahead that was begun but not yet submitted holds it back.
    if (draining || it != queue.begin()) {
        return std::move(result);
    }
    draining = true;
    // Copied under the lock, because the iterator must not be used once other threads can change
    // the queue.
    auto owner = it->owner;
    const bool force = it->force_commit;
    // Must come before start_commit, which can reach complete_commit on this same call, and that
    // locks queue_mutex again.
    lock.unlock();
    start_commit(t, std::move(owner), force);
    return std::move(result);
}

// Runs the entry at the front of the queue. Each way out must reach complete_commit exactly once:
// without it draining stays true and the queue stalls, and a second call would pop another
// transaction's entry.
void morvlog::impl::start_commit(std::shared_ptr<transaction> t, std::shared_ptr<branch> owner, bool force_commit)
{
    auto self = shared_from_this();
    // Tested before the writer, so an empty, unforced transaction succeeds with an empty string
    // even on a read-only log.
    if (!force_commit && t->operations.empty()) {
        async::result<std::string> nothing;
        nothing.state.emplace<async::result<std::string>::value_index>();
        complete_commit(std::move(nothing));
        return;
    }
    auto writer = manager->writer;
    if (!writer) {
        async::result<std::string> refused;
        refused.state.emplace<async::result<std::string>::exception_index>(
            std::make_exception_ptr(read_only_exception("commit")));
        complete_commit(std::move(refused));
        return;
    }
    const bool small = is_small(*t);
    auto payload = std::make_shared<committed_payload>();
    auto mgr = manager;
    auto branch_id = owner->id();
    auto chain =
        claim_commit_base(writer, branch_id)
            .then(
                [small, branch_id](std::uint32_t id) {
                    auto file = commit_file::make(branch_id, id, 0, 'c');
                    if (small && file.path != meta_first_commit_path()) {
                        commit_file::set_kind(file.path, 'm');
                    }
                    return file;
                },
                here())
            .then(
                [t, writer, payload, mgr, owner](commit_file file) -> async::promise<commit_file> {
                    // An unordered transaction is written at once, whatever lower ids are still
                    // missing.
                    if (!t->is_ordered()) {
                        return ::morvlog::impl::write_transaction(*t, file.path, writer, payload);
                    }
                    const auto id = file.commit_id();
                    // The id is claimed before the snapshot is loaded, so the snapshot can include
                    // the commits below it. A check_snapshot that fails ends the chain before
                    // anything is written.
                    return wait_for_predecessors(mgr, owner->id(), id)
                        .then([mgr, owner] { return ::morvlog::impl::load_raw_snapshot(mgr, owner, std::nullopt); }, here())
                        .then([mgr](std::shared_ptr<raw_snapshot> raw) { return snapshot_builder::build(mgr, raw); },
                              here())
                        .then(
                            [t](std::shared_ptr<snapshot> current) {
                                if (t->on_snapshot) {
                                    (*t->on_snapshot)(current);
                                }
                                return t->check_snapshot ? (*t->check_snapshot)(current) : async::make_fulfilled_void();
                            },
                            here())
                        .then([t, writer, payload, path = file.path] {
                            return ::morvlog::impl::write_transaction(*t, path, writer, payload);
                        }, here());
                },
                here())
            // The small-commit compaction stages join here.
            .then(
                [owner, payload](commit_file written) {
                    // Runs before the result is delivered, so a caller that loads the branch next
                    // can already find its own commit in the cache.
                    publish(owner, *payload);
                    return std::string(written.stem());
                },
                here());
    // Success and failure both arrive here, and the captured self keeps the log state alive until
    // then.
    chain.then([self](async::result<std::string>&& outcome) { self->complete_commit(std::move(outcome)); }, here());
}

void morvlog::impl::complete_commit(async::result<std::string>&& outcome)
{
    std::optional<async::handle_base<std::string>> delivered;
    std::shared_ptr<transaction> next;
    std::shared_ptr<branch> next_owner;
    bool next_force = false;
    {
        std::lock_guard lock(queue_mutex);
        delivered = std::move(queue.front().result);
        queue.pop_front();
        draining = false;
        // Goes on only if the new front has been submitted. With A, B, C queued and only A and C
        // submitted, finishing A clears draining; submitting B later starts B, and its completion
        // starts C.
        if (!queue.empty() && queue.front().result) {
            draining = true;
            next = queue.front().t;
            next_owner = queue.front().owner;
            next_force = queue.front().force_commit;
        }
    }
    // Settled outside the lock, since a continuation of the caller may submit another transaction
    // and need queue_mutex.
    if (delivered) {
        if (outcome.has_exception()) {
            delivered->set_exception(outcome.exception());
        } else {
            delivered->set_value(std::move(outcome.value()));
        }
    }
    if (next) {
        start_commit(std::move(next), std::move(next_owner), next_force);
    }
}

} // namespace morvlog
