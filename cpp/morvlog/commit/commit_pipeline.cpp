#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/exception.hpp"
#include "async/retryable_promise.hpp"
#include "base/exception.hpp"
#include "base/logger.hpp"
#include "morvlog/commit/abandoned_commits.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/commit_guard.hpp"
#include "morvlog/commit/commit_writer.hpp"
#include "morvlog/commit/predecessor_wait.hpp"
#include "morvlog/compaction/small_commit_compaction.hpp"
#include "morvlog/impl/log_state.hpp"
#include "morvlog/locks/lock.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/version_id.hpp"
#include "morvlog/snapshot/raw_snapshot_assembly.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/memory_provider.hpp"

namespace morvlog {

namespace {

using async::targets::here;

bool is_small(const transaction& t)
{
    return is_small_transaction(t.operations);
}

// The branch's installed state when it holds the virtual first commit alone,
// resolves from the branch's own commits and carries no compaction marker;
// null otherwise.
std::shared_ptr<raw_snapshot> installed_virtual_state(const branch& owner)
{
    auto cached = owner.cached_raw_snapshot();
    if (!cached || cached->commits.size() != 1 || cached->commits.back()->file ||
        !cached->compactions_in_flight.empty() || !cached->stale_markers.empty() ||
        !::morvlog::impl::resolves_alone(owner)) {
        return nullptr;
    }
    return cached;
}

// The resolved state before the commit named `stem`. The first commit of a
// branch of its own that its only writer claimed id 1 for has no file before
// it: the claim created the branch's counter, so no earlier claim handed out
// an id and no other writer reaches the log. The installed state of the
// virtual first commit alone is then what a listing of the files before it
// gives, and the folder is not listed.
async::promise<std::shared_ptr<raw_snapshot>> state_before(const std::shared_ptr<commit_files_manager>& mgr,
                                                           const std::shared_ptr<branch>& owner,
                                                           const std::string& stem, bool first_of_new_branch)
{
    if (first_of_new_branch) {
        if (auto cached = installed_virtual_state(*owner)) {
            return ::morvlog::impl::resolve_raw_snapshot(mgr, std::move(cached), true);
        }
    }
    return ::morvlog::impl::load_raw_snapshot_through(mgr, owner, stem, true);
}

// Extends the branch's installed raw snapshot with the new commit when it is
// the direct successor of the installed state.
void publish(const std::shared_ptr<branch>& owner, committed_payload& payload, bool sole_writer)
{
    if (!payload.file) {
        return;
    }
    auto cached = owner->cached_raw_snapshot();
    const auto registry = current_operation_registry();
    if (!cached || !registry || !cached->compactions_in_flight.empty() || cached->commits.empty()) {
        return;
    }
    // The first commit of a branch of its own, made over the installed state
    // of its virtual first commit alone, extends that state as well when no
    // other writer reaches the log: the commit takes id 1 and its chain
    // starts from the empty one. Any other writer's commit could hold a file
    // (a compaction marker, say) that state never listed.
    const bool first = sole_writer && cached->commits.size() == 1 && !cached->commits.back()->file && !owner->base() &&
                       ::morvlog::impl::resolves_alone(*owner) && cached->stale_markers.empty();
    if (!first && !cached->commits.back()->file) {
        return;
    }
    const auto follows = first ? 0 : cached->commits.back()->file->commit_id();
    if (payload.file->commit_id() != follows + 1) {
        return;
    }
    // Made from what was just written, as a read of it gives it; the file
    // is never read back, and only records without a read-back copy are
    // decoded from their lines.
    auto c = ::morvlog::impl::make_unparsed_commit(*payload.file);
    {
        std::lock_guard guard(c->lock);
        read_written_commit(*c, payload.bytes, std::move(payload.read_back), payload.message, payload.client_seconds,
                            registry.get());
    }
    auto next = std::make_shared<raw_snapshot>();
    next->owner = owner;
    next->commits = cached->commits;
    next->commits.push_back(c);
    next->stale_markers = cached->stale_markers;
    // The chain through the installed state ends in its last commit's
    // version id, and the new commit starts the next id: only that link is
    // hashed, not the whole chain again.
    version_chain chain;
    if (first) {
        // The chain a listing of the branch gives its first file.
        chain = ::morvlog::impl::version_chain_after(*owner, cached->commits);
        chain.add_file(std::string_view(c->stem).substr(0, 19));
    } else {
        chain.current_id = format_commit_id(payload.file->commit_id());
        if (owner->base()) {
            chain.parts.push_back(owner->id());
        }
        chain.parts.push_back(cached->commits.back()->version_id);
        chain.parts.push_back(std::string(std::string_view(c->stem).substr(11, 8)));
    }
    c->version_id = make_version_id(chain);
    next->version = c->stem;
    auto marks = id_marks_of(*cached);
    next->id_marks = extend_commit_id_marks(marks, *payload.file) ? marks : walk_commit_id_marks(next->commits);
    const char kind = payload.file->kind();
    if (!first && (kind == 'c' || kind == 'm') && ::morvlog::impl::resolves_alone(*owner)) {
        // A plain commit, small or not, covers and reverts nothing and
        // follows every range file and revert marker: the installed state's
        // resolution holds with the new commit added at the end of its
        // visible commits and its chain, and the history is not walked
        // again.
        next->covered = cached->covered;
        next->reverted = cached->reverted;
        next->visible_commits = cached->visible_commits;
        next->visible_commits.push_back(c);
        next->chain = cached->chain;
        next->chain.push_back(c);
        next->built.continue_from(cached->built);
        next->resolved = true;
    } else {
        ::morvlog::impl::mark_compacted(*next);
        ::morvlog::impl::mark_reverted(*next);
        next->visible_commits = ::morvlog::impl::collect_visible_commits(*next);
        next->chain = ::morvlog::impl::collect_chain_commits(*next);
        next->resolved = ::morvlog::impl::resolves_alone(*owner);
    }
    owner->install_if_newer(next);
}

// Everything after the commit file is stored: the wait for the lower ids,
// the reload through the new commit, the extension of the installed raw
// snapshot and the release of the file's guard. The commit is durable by
// now, so none of these may fail it: a caller that retried a failed commit
// would store its operations a second time.
async::promise<std::string> finish_stored_commit(std::shared_ptr<commit_files_manager> mgr,
                                                 std::shared_ptr<branch> owner,
                                                 std::shared_ptr<committed_payload> payload, commit_file written,
                                                 bool sole_writer, bool first_of_new_branch)
{
    auto stem = std::string(written.stem());
    auto [handle, result] = async::make_promise_handle<std::string>();
    try {
        auto guard = std::make_shared<commit_file_guard>(mgr->writer, written);
        const auto id = written.commit_id();
        const bool first = first_of_new_branch && id == 1;
        // The first commit of a branch of its own over the installed state
        // of its virtual first commit alone follows no file: there is no
        // lower id to wait for and nothing before it to resolve or parse.
        auto before =
            first && installed_virtual_state(*owner)
                ? async::make_fulfilled_void()
                : ::morvlog::impl::wait_for_predecessors(mgr, owner, id)
                      .then([mgr, owner, stem, first] { return state_before(mgr, owner, stem, first); }, here())
                      .then(
                          [mgr](std::shared_ptr<raw_snapshot> raw) {
                              return snapshot_builder::build(mgr, std::move(raw));
                          },
                          here())
                      .then([](std::shared_ptr<snapshot>) {}, here());
        std::move(before)
            .then([owner, payload, sole_writer] { publish(owner, *payload, sole_writer); }, here())
            .then([guard] { return commit_file_guard::release(std::move(*guard)); }, here())
            .then(
                [handle, stem](async::result<void>&& r) {
                    if (r.has_exception()) {
                        try {
                            std::rethrow_exception(r.exception());
                        } catch (const std::exception& e) {
                            base::log_warning("morvenic", "Commit {} is stored; finishing it failed: {}", stem,
                                              e.what());
                        } catch (...) {
                            base::log_warning("morvenic", "Commit {} is stored; finishing it failed", stem);
                        }
                    }
                    handle.set_value(stem);
                },
                here());
    } catch (const std::exception& e) {
        base::log_warning("morvenic", "Commit {} is stored; finishing it failed: {}", stem, e.what());
        handle.set_value(stem);
    }
    return std::move(result);
}

// A small commit's compaction runs after its file is stored, the fold before
// a larger commit before its file is written; a failure of either is logged
// and never fails the commit, whose data is safe either way and whose retry
// would store it twice.
template <typename T>
async::promise<T> tolerate_compaction_failure(async::promise<T> compaction, T otherwise, std::string stem)
{
    auto [handle, result] = async::make_promise_handle<T>();
    std::move(compaction)
        .then(
            [handle, otherwise = std::move(otherwise), stem = std::move(stem)](async::result<T>&& r) mutable {
                if (r.has_value()) {
                    handle.set_value(std::move(r.value()));
                    return;
                }
                try {
                    if (r.has_exception()) {
                        std::rethrow_exception(r.exception());
                    }
                    base::log_warning("morvenic", "Compaction after commit {} was cancelled", stem);
                } catch (const std::exception& e) {
                    base::log_warning("morvenic", "Compaction after commit {} failed: {}", stem, e.what());
                } catch (...) {
                    base::log_warning("morvenic", "Compaction after commit {} failed", stem);
                }
                handle.set_value(std::move(otherwise));
            },
            here());
    return std::move(result);
}

async::promise<commit_file> compact_before_write(std::shared_ptr<commit_files_manager> mgr,
                                                 std::shared_ptr<branch> owner, std::optional<compactor> merge,
                                                 commit_file file)
{
    auto stem = std::string(file.stem());
    auto folding = ::morvlog::impl::compact_before_large_commit(mgr, std::move(owner), std::move(merge), file)
                       .then([file] { return file; }, here());
    return tolerate_compaction_failure(std::move(folding), file, std::move(stem));
}

// The lock a transaction holds is released before its outcome is
// delivered, whatever the outcome; a release that fails fails a commit that
// had succeeded (its file is stored all the same). `take` hands the lock
// over when the outcome is there.
async::promise<std::string> release_lock_then(async::promise<std::string> outcome, std::function<lock()> take)
{
    auto [handle, result] = async::make_promise_handle<std::string>();
    std::move(outcome).then(
        [handle, take = std::move(take)](async::result<std::string>&& r) mutable {
            lock::release(take()).then(
                [handle, r = std::move(r)](async::result<void>&& released) mutable {
                    if (r.has_value() && released.has_exception()) {
                        handle.set_exception(released.exception());
                        return;
                    }
                    async::forward_to(handle, std::move(r));
                },
                here());
        },
        here());
    return std::move(result);
}

// The first claim of a branch that no file was ever stored in, by its only
// writer, needs neither the counter's bytes nor a listing. The branch's
// installed state cannot tell: a cut of it leaves out the markers past its
// version, so only the committer's word counts.
bool claims_first_id(const transaction& t, const branch& owner)
{
    return t.sole_writer && t.new_branch && !owner.base();
}

// Claims the transaction's commit id after its check that the branch still
// carries its id. While a rebuild has closed the id's claims, the check and
// the claim are tried again until the claim time-out: the rebuild either
// moves the branch to a new id, which the check then reports, or fails and
// opens the claims again. A commit therefore never lands under an id after
// the rebuild took its last copy of it.
async::promise<std::uint32_t> claim_when_open(std::shared_ptr<transaction> t, std::shared_ptr<branch> owner,
                                              std::shared_ptr<storage::writer> writer, std::string branch_id)
{
    auto attempt = [t, owner, writer, branch_id]() -> async::promise<std::uint32_t> {
        auto claim = [t, owner, writer, branch_id] {
            return claims_first_id(*t, *owner) ? claim_first_commit_base(writer, branch_id)
                                               : claim_commit_base(writer, branch_id);
        };
        if (!t->before_claim) {
            return claim();
        }
        return (*t->before_claim)().then(std::move(claim), here());
    };
    if (t->unshared) {
        // Nobody else reaches the branch: its claims are never closed.
        return attempt();
    }
    async::retry_policy policy;
    policy.max_attempts = std::numeric_limits<std::int32_t>::max();
    // Deadlines beyond a day are waited as a day.
    policy.deadline_ms = std::min<std::int64_t>(commit_claim_timeout_ms(), 24ll * 3600 * 1000);
    policy.deadline_enforced = true;
    policy.initial_delay_ms = 50;
    policy.max_delay_ms = 500;
    policy.jitter = 0.5;
    policy.is_retryable = [](const std::exception_ptr& e) { return base::holds<commits_closed_exception>(e); };
    return async::make_retryable_promise(std::move(attempt), std::move(policy));
}

// What the steps of one commit share once it has begun. Each step holds it by
// a shared reference, and the steps run one after another, never at once.
struct commit_steps {
    std::shared_ptr<transaction> t;
    std::shared_ptr<branch> owner;
    std::shared_ptr<commit_files_manager> mgr;
    std::shared_ptr<storage::writer> writer;
    std::string branch_id;
    std::optional<compactor> merge;
    bool compacting = true;
    bool force_compaction = false;
    std::shared_ptr<committed_payload> payload = std::make_shared<committed_payload>();
    // Known once the operations are: set by the write, read after it.
    bool small = false;
    // Set when the transaction's own check refuses it after its claim: the
    // marker of the id then says that no version was ever meant by it.
    std::shared_ptr<std::atomic<bool>> refused = std::make_shared<std::atomic<bool>>(false);
    // Operations still being made are read only once they are ready, by the
    // first write after the claim.
    std::optional<async::promise<void>> ready;
};

using steps_ptr = std::shared_ptr<commit_steps>;

// The transaction's own check of the state its ordered commit lands on; a
// refusal marks the claimed id as never meant.
async::promise<void> check_against(const steps_ptr& s, const std::shared_ptr<snapshot>& current)
{
    const auto& t = s->t;
    if (t->on_snapshot) {
        (*t->on_snapshot)(current);
    }
    if (!t->check_snapshot) {
        return async::make_fulfilled_void();
    }
    auto checked = [&]() -> async::promise<void> {
        try {
            return (*t->check_snapshot)(current);
        } catch (...) {
            return async::make_error_promise<void>(std::current_exception());
        }
    }();
    auto [handle, result] = async::make_promise_handle<void>();
    std::move(checked).then(
        [refused = s->refused, handle](async::result<void>&& r) mutable {
            if (r.has_exception()) {
                refused->store(true);
            }
            async::forward_to(handle, std::move(r));
        },
        here());
    return std::move(result);
}

async::promise<commit_file> write_file(const steps_ptr& s, const std::string& path,
                                       const std::shared_ptr<std::atomic<bool>>& writing)
{
    writing->store(true);
    return ::morvlog::impl::write_transaction(*s->t, path, s->writer, s->payload);
}

// An ordered commit is written once every commit below its id is, over the
// state they make, which its check may still refuse.
async::promise<commit_file> write_ordered(steps_ptr s, commit_file file, bool fold_before, std::uint32_t id,
                                          std::shared_ptr<std::atomic<bool>> writing)
{
    auto ready =
        fold_before ? compact_before_write(s->mgr, s->owner, s->merge, file) : async::make_fulfilled_promise(file);
    return std::move(ready)
        .then([s, id](commit_file) { return ::morvlog::impl::wait_for_predecessors(s->mgr, s->owner, id); }, here())
        .then([s] { return ::morvlog::impl::load_raw_snapshot(s->mgr, s->owner, std::nullopt); }, here())
        .then([s](std::shared_ptr<raw_snapshot> raw) { return snapshot_builder::build(s->mgr, raw); }, here())
        .then([s](std::shared_ptr<snapshot> current) { return check_against(s, current); }, here())
        .then([s, writing, path = file.path] { return write_file(s, path, writing); }, here());
}

// The commit file of the claimed id, its operations ready.
async::promise<commit_file> write_commit_file(steps_ptr s, std::uint32_t id, std::shared_ptr<std::atomic<bool>> writing)
{
    const bool fold_before = s->compacting && !s->small;
    auto file = commit_file::make(s->branch_id, id, 0, 'c');
    if (s->small && file.path != meta_first_commit_path()) {
        commit_file::set_kind(file.path, 'm');
    }
    if (s->t->is_ordered()) {
        return write_ordered(std::move(s), std::move(file), fold_before, id, std::move(writing));
    }
    if (!fold_before) {
        return write_file(s, file.path, writing);
    }
    // The fold's range file takes the id below this commit's and sorts
    // before it: written first, it is in every listing that holds this
    // commit, so no state chains this commit past it.
    return compact_before_write(s->mgr, s->owner, s->merge, file)
        .then([s, writing, path = file.path](commit_file) { return write_file(s, path, writing); }, here());
}

// The write after the claim: at once when the operations are there, else
// once they are made.
async::promise<commit_file> write_claimed(steps_ptr s, std::uint32_t id, std::shared_ptr<std::atomic<bool>> writing)
{
    if (!s->ready.has_value()) {
        return write_commit_file(std::move(s), id, std::move(writing));
    }
    auto waiting = std::move(*s->ready);
    s->ready.reset();
    auto [handle, result] = async::make_promise_handle<commit_file>();
    std::move(waiting).then(
        [handle, s, id, writing = std::move(writing)](async::result<void>&& made) mutable {
            if (!made.has_value()) {
                // The operations were never made: the claimed id never
                // meant a version, and its marker says so.
                s->refused->store(true);
                if (made.has_exception()) {
                    handle.set_exception(made.exception());
                } else {
                    handle.cancel();
                }
                return;
            }
            // The names of the datafiles the operations name are made
            // durable by the commit file's write, together with its bytes.
            s->small = is_small(*s->t);
            auto written = [&]() -> async::promise<commit_file> {
                try {
                    return write_commit_file(s, id, std::move(writing));
                } catch (...) {
                    return async::make_error_promise<commit_file>(std::current_exception());
                }
            }();
            std::move(written).then(
                [handle](async::result<commit_file>&& w) { async::settle_with(handle, std::move(w)); }, here());
        },
        here());
    return std::move(result);
}

// The stored commit is published; a small one is then folded with the small
// commits before it, a fold that fails leaving the commit as it is.
async::promise<std::string> publish_and_fold(steps_ptr s, commit_file written, bool sole_writer,
                                             bool first_of_new_branch)
{
    auto finished = finish_stored_commit(s->mgr, s->owner, s->payload, written, sole_writer, first_of_new_branch);
    if (!s->small || !s->compacting) {
        return finished;
    }
    return std::move(finished).then(
        [s, written](std::string stem) {
            auto folding =
                ::morvlog::impl::compact_after_small_commit(s->mgr, s->owner, s->merge, s->force_compaction, written)
                    .then([](commit_file standing) { return std::string(standing.stem()); }, here());
            return tolerate_compaction_failure(std::move(folding), stem, stem);
        },
        here());
}

// Whether the commit is the first of a branch of its own by its only
// writer, through a container nobody else reaches, in a store one owner
// keeps to itself, with its operations made and nothing to fold, order or
// check before its claim: no other writer can claim an id of the branch,
// mark one as abandoned or close its claims, so the claim loop's rounds and
// its checks for markers have nothing to find, and the datafiles' names
// have nothing to sync.
bool commits_alone_in_private_store(const commit_steps& s)
{
    const auto* memory = dynamic_cast<const storage::memory_writer*>(s.writer.get());
    return memory != nullptr && memory->kept_private() && claims_first_id(*s.t, *s.owner) && s.t->unshared &&
           !s.t->before_claim && !s.t->is_ordered() && !s.compacting && !s.ready.has_value();
}

// A failed write of the commit file of the claimed `id` in a private store:
// the id is marked as refused when nothing was stored under it, as the
// claim loop does, so that the next commit of the branch does not wait for
// it; a name already taken is left alone.
async::promise<commit_file> fail_alone_write(const steps_ptr& s, std::uint32_t id, std::exception_ptr error,
                                             bool writing)
{
    auto [handle, result] = async::make_promise_handle<commit_file>();
    if (!writing) {
        ::morvlog::impl::mark_abandoned(s->mgr, s->branch_id, id, s->refused->load())
            .then([handle, error](async::result<void>&&) mutable { handle.set_exception(error); }, here());
        return std::move(result);
    }
    if (base::holds<storage::storage_key_already_exists>(error)) {
        handle.set_exception(error);
        return std::move(result);
    }
    ::morvlog::impl::list_stored_commit_files_once(s->mgr->reader, s->branch_id, id, id + 1)
        .then(
            [s, id, handle, error](async::result<std::vector<commit_file>>&& listed) mutable {
                if (!listed.has_value() || !listed.value().empty()) {
                    handle.set_exception(error);
                    return;
                }
                ::morvlog::impl::mark_abandoned(s->mgr, s->branch_id, id, true)
                    .then([handle, error](async::result<void>&&) mutable { handle.set_exception(error); }, here());
            },
            here());
    return std::move(result);
}

// The write of the commit file of `id`, claimed by a commit that is alone in
// its private store.
async::promise<commit_file> write_alone(const steps_ptr& s, std::uint32_t id)
{
    ::morvlog::impl::exit_after_claim_if_asked();
    bool writing = false;
    auto written = [&]() -> async::promise<commit_file> {
        try {
            auto file = commit_file::make(s->branch_id, id, 0, 'c');
            if (s->small && file.path != meta_first_commit_path()) {
                commit_file::set_kind(file.path, 'm');
            }
            writing = true;
            return ::morvlog::impl::write_transaction(*s->t, file.path, s->writer, s->payload);
        } catch (...) {
            return async::make_error_promise<commit_file>(std::current_exception());
        }
    }();
    if (written.holds_value()) {
        return written;
    }
    auto [handle, result] = async::make_promise_handle<commit_file>();
    std::move(written).then(
        [s, id, writing, handle](async::result<commit_file>&& w) mutable {
            if (w.has_value()) {
                handle.set_value(std::move(w.value()));
                return;
            }
            auto error = w.has_exception() ? w.exception() : std::make_exception_ptr(async::operation_cancelled());
            fail_alone_write(s, id, std::move(error), writing)
                .then([handle](async::result<commit_file>&& f) mutable { async::forward_to(handle, std::move(f)); },
                      here());
        },
        here());
    return std::move(result);
}

// The stored first commit of a branch alone in its private store, over the
// installed state of its virtual first commit, is published where it was
// written: it follows no file, so there is no lower id to wait for, and its
// plain file needs no guard. Any other is finished as every commit is.
async::promise<std::string> finish_alone(const steps_ptr& s, commit_file written)
{
    if (written.commit_id() != 1 || !installed_virtual_state(*s->owner)) {
        return publish_and_fold(s, std::move(written), true, true);
    }
    auto stem = std::string(written.stem());
    try {
        publish(s->owner, *s->payload, true);
    } catch (const std::exception& e) {
        base::log_warning("morvenic", "Commit {} is stored; finishing it failed: {}", stem, e.what());
    }
    return async::make_fulfilled_promise(std::move(stem));
}

// The commit that is alone in its private store: its id claimed at once,
// its file written and published, each step following the one before
// directly when its store has answered.
async::promise<std::string> commit_alone(const steps_ptr& s)
{
    auto claimed = claim_first_commit_base(s->writer, s->branch_id);
    if (claimed.holds_value()) {
        auto written = write_alone(s, claimed.get());
        if (written.holds_value()) {
            return finish_alone(s, written.get());
        }
        return std::move(written).then([s](commit_file w) { return finish_alone(s, std::move(w)); }, here());
    }
    return std::move(claimed)
        .then([s](std::uint32_t id) { return write_alone(s, id); }, here())
        .then([s](commit_file w) { return finish_alone(s, std::move(w)); }, here());
}

} // namespace

async::promise<std::string> morvlog::impl::submit_commit(const std::shared_ptr<transaction>& t,
                                                         std::optional<compactor> merge, bool skip_compaction)
{
    struct submitted {
        bool known = false;
        // Set when this call starts the commit of the queue's head.
        std::shared_ptr<branch> owner;
        bool force = false;
    };
    auto [handle, result] = async::make_promise_handle<std::string>();
    const auto s = with_queue([&](commit_queue& q) {
        const auto it =
            std::find_if(q.entries.begin(), q.entries.end(), [&](const pending_commit& r) { return r.t == t; });
        if (it == q.entries.end() || it->result) {
            return submitted{};
        }
        it->merge = std::move(merge);
        it->skip_compaction = skip_compaction;
        it->result = handle;
        if (q.draining || it != q.entries.begin()) {
            return submitted{true, nullptr, false};
        }
        q.draining = true;
        return submitted{true, it->owner, it->force_commit};
    });
    if (!s.known) {
        return async::make_error_promise<std::string>(std::make_exception_ptr(
            exception("The transaction was not begun on this log or is already being committed")));
    }
    if (s.owner) {
        start_commit(t, s.owner, s.force);
    }
    return std::move(result);
}

void morvlog::impl::start_commit(std::shared_ptr<transaction> t, std::shared_ptr<branch> owner, bool force_commit)
{
    auto self = shared_from_this();
    auto held = with_queue([](commit_queue& q) { return q.entries.front().held_lock; });
    // The outcome goes to Complete once the held lock, if any, is released.
    // The record shows the lock as held until then; it is taken from it
    // under the queue mutex, which guards the record.
    auto finish = [self, held](async::promise<std::string> outcome) {
        if (held) {
            outcome = release_lock_then(std::move(outcome), [self, held] {
                return self->with_queue([&held](commit_queue&) { return std::move(*held); });
            });
        }
        std::move(outcome).then([self](async::result<std::string>&& r) { self->complete_commit(std::move(r)); },
                                here());
    };
    // Operations still being made are read only once they are ready, by
    // the first write after the claim.
    auto ready = std::exchange(t->operations_ready, std::nullopt);
    if (!ready.has_value() && !force_commit && t->operations.empty()) {
        finish(async::make_fulfilled_promise(std::string()));
        return;
    }
    auto writer = manager->writer;
    if (!writer) {
        finish(async::make_error_promise<std::string>(std::make_exception_ptr(read_only_exception("commit"))));
        return;
    }
    auto s = std::make_shared<commit_steps>();
    s->t = t;
    s->owner = owner;
    s->mgr = manager;
    s->writer = writer;
    s->branch_id = owner->id();
    s->small = !ready.has_value() && is_small(*t);
    s->ready = std::move(ready);
    with_queue([&](const commit_queue& q) {
        s->merge = q.entries.front().merge;
        s->compacting = !q.entries.front().skip_compaction;
        s->force_compaction = q.entries.front().force_compaction;
    });
    if (commits_alone_in_private_store(*s)) {
        finish(commit_alone(s));
        return;
    }
    if (!s->ready.has_value()) {
        // The datafiles the commit names are written by now: their names
        // are made durable while the branch is checked and the id claimed.
        // The commit file's write waits for that sync, or makes it again
        // should it have failed, before it writes.
        writer->sync_written_names().then([](async::result<void>&&) {}, here());
    }
    auto written = ::morvlog::impl::write_unabandoned(
        // The transaction's own check runs inside, right before each attempt
        // of the claim.
        [s] { return claim_when_open(s->t, s->owner, s->writer, s->branch_id); },
        [s](std::uint32_t id, std::shared_ptr<std::atomic<bool>> writing) {
            return write_claimed(s, id, std::move(writing));
        },
        s->mgr, s->branch_id, s->refused);
    auto chain = std::move(written).then(
        [s, sole_writer = t->sole_writer, first_of_new_branch = claims_first_id(*t, *owner)](commit_file w) {
            return publish_and_fold(s, std::move(w), sole_writer, first_of_new_branch);
        },
        here());
    finish(std::move(chain));
}

void morvlog::impl::complete_commit(async::result<std::string>&& outcome)
{
    std::optional<async::handle_base<std::string>> delivered;
    std::shared_ptr<transaction> next;
    std::shared_ptr<branch> next_owner;
    bool next_force = false;
    with_queue([&](commit_queue& q) {
        delivered = std::move(q.entries.front().result);
        q.entries.pop_front();
        q.draining = false;
        if (!q.entries.empty() && q.entries.front().result) {
            q.draining = true;
            next = q.entries.front().t;
            next_owner = q.entries.front().owner;
            next_force = q.entries.front().force_commit;
        }
    });
    if (delivered) {
        async::forward_to(*delivered, std::move(outcome));
    }
    if (next) {
        start_commit(std::move(next), std::move(next_owner), next_force);
    }
}

} // namespace morvlog
