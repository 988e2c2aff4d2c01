// Commit, auto-commit and refresh of a writable dataset. Every body runs on
// the main-queue thread, one at a time; storage work runs on the providers'
// own threads. Bodies hold weak references to the facade: a facade dropped
// while a body is queued is never touched, while the dataset and container
// commits still run on the references the body holds itself.

#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "async/combine.hpp"
#include "async/main_queue.hpp"
#include "async/post_to_main_queue.hpp"
#include "async/promise.hpp"
#include "async/result.hpp"
#include "async/timer_manager.hpp"
#include "base/logger.hpp"
#include "morvenic/dataset/dataset_records.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/recording/debug_log.hpp"
#include "morvenic_api/recording/span.hpp"
#include "morvlog/log/exceptions.hpp"

namespace morvenic_api {

namespace {

constexpr std::int64_t auto_commit_quiet_ns = 59'999'999'999;

std::int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The name the facade's branch has in the dataset view now.
std::string current_branch_name(const morvenic::dataset& ds, const morvenic::data_container& container)
{
    const auto& b = container.branch();
    if (const auto found = ds.branch_by_id(b->id())) {
        return found->name();
    }
    // Gone from the view: the name it had last.
    if (const auto current = container.identity_name_source()) {
        if (auto name = (*current)(); !name.empty()) {
            return name;
        }
    }
    return b->name();
}

// The table commit of a dataset commit that writes nothing of its own,
// started at once beside the rebuild of the dataset's view instead of
// after it, so that the records are read while the datafiles are written.
// The table commit claims its place in the log only once the rebuild has
// settled, and a failed rebuild fails it before it stores anything: the
// rows stay pending. Settles once both have, with the rebuild's failure
// when it failed (the table commit then failed with the same).
async::promise<void> beside_view_rebuild(async::promise<void> rebuild, std::shared_ptr<morvenic::dataset> ds,
                                         std::shared_ptr<morvenic::data_container> c,
                                         const std::optional<std::string>& message)
{
    auto [read_handle, records_read] = async::make_promise_handle<void>();
    auto [rebuilt_handle, rebuilt] = async::make_promise_handle<void>();
    std::move(rebuild).then(
        [read_handle, rebuilt_handle](async::result<void>&& r) mutable {
            async::settle_as_done(read_handle, r);
            async::settle_as_done(rebuilt_handle, r);
        },
        async::continuation_target::any_thread());
    auto tables = [&]() -> async::promise<void> {
        try {
            return c->create_transaction_beside(std::move(records_read), message);
        } catch (...) {
            return async::make_error_promise<void>(std::current_exception());
        }
    }();
    auto [handle, result] = async::make_promise_handle<void>();
    std::move(tables).then(
        [handle, rebuilt = std::move(rebuilt), ds = std::move(ds)](async::result<void>&& committed) mutable {
            std::move(rebuilt).then(
                [handle, committed = std::move(committed), ds](async::result<void>&& view) mutable {
                    async::settle_with(handle, view.has_exception() ? std::move(view) : std::move(committed));
                },
                async::continuation_target::any_thread());
        },
        async::continuation_target::any_thread());
    return std::move(result);
}

} // namespace

async::promise<void> dataset::commit(std::optional<std::string> message)
{
    copy_build_multiplier();
    if (is_logging()) {
        auto args = icm::json::object({});
        if (message) {
            args.set("message", icm::json(*message));
        }
        debug_log::record(*this, "commit", args);
    }
    std::weak_ptr<dataset> self = std::static_pointer_cast<dataset>(shared_from_this());
    // Started from a thread of no queue while the main queue is idle, the
    // body runs here in that queue's turn: it only starts the commit's
    // steps, which wait on no storage here, and the writes begin without
    // the hand-off to the queue's thread.
    const async::main_queue_turn turn(async::current_main_queue());
    return async::post_to_main_queue(
        [self, ds = dataset_state_, c = container(), message = std::move(message)]() mutable {
            return commit_body(self, std::move(ds), std::move(c), std::move(message));
        });
}

async::promise<void> dataset::commit_body(std::weak_ptr<dataset> self, std::shared_ptr<morvenic::dataset> ds,
                                          std::shared_ptr<morvenic::data_container> c,
                                          std::optional<std::string> message)
{
    // Noted before anything is written: a commit that fails also counts.
    if (auto facade = self.lock()) {
        facade->last_commit_time_.store(steady_now_ns());
    }
    auto table_message = message;
    // The dataset stays alive until the table commit is done: its view owns
    // the branch records the container commits on.
    auto committing = ds->start_commit(std::move(message));
    if (!committing.writes) {
        return beside_view_rebuild(std::move(committing.done), std::move(ds), std::move(c), table_message);
    }
    return std::move(committing.done)
        .then(
            [ds = std::move(ds), c, table_message = std::move(table_message)]() {
                return c->create_transaction(table_message).then([ds]() {}, async::continuation_target::any_thread());
            },
            async::continuation_target::main());
}

async::promise<void> dataset::auto_commit()
{
    if (!has_pending_changes()) {
        return async::make_fulfilled_void();
    }
    auto span = make_span("Auto-committing changes");
    return attach_span(commit("Auto commit"), std::move(span));
}

async::promise<void> dataset::set_auto_commit_enabled(bool enabled)
{
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    return async::post_to_main_queue([self, enabled]() {
        if (enabled && self->auto_commit_timer_.load() == 0) {
            self->start_auto_commit_timer();
        } else if (!enabled && self->auto_commit_timer_.load() != 0) {
            self->cancel_auto_commit_timer();
        }
    });
}

async::promise<bool> dataset::auto_commit_enabled()
{
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    return async::post_to_main_queue([self]() { return self->auto_commit_timer_.load() != 0; });
}

void dataset::start_auto_commit_timer()
{
    std::weak_ptr<dataset> weak = std::static_pointer_cast<dataset>(shared_from_this());
    const auto period = auto_commit_period_ms;
    auto_commit_timer_ = async::timer_manager::add(period, std::numeric_limits<std::int64_t>::max(), [weak]() {
        if (weak.expired()) {
            return;
        }
        // The tick only hands the check to the main queue.
        async::run_on_main([weak]() {
            auto facade = weak.lock();
            if (!facade) {
                return;
            }
            const auto quiet =
                auto_commit_period_ms >= 60000 ? auto_commit_quiet_ns : auto_commit_period_ms * 1'000'000 - 1;
            if (steady_now_ns() - facade->last_commit_time_.load() <= quiet) {
                return;
            }
            facade->auto_commit().then(
                [](async::result<void>&& r) {
                    if (r.has_exception()) {
                        try {
                            std::rethrow_exception(r.exception());
                        } catch (const std::exception& e) {
                            base::log_error("morvenic", "Auto commit failed: {}", e.what());
                        } catch (...) {
                            base::log_error("morvenic", "Auto commit failed");
                        }
                    }
                },
                async::continuation_target::any_thread());
        });
    });
}

async::promise<bool> dataset::refresh()
{
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    auto start = has_pending_changes() ? commit("Auto commit to refresh") : async::make_fulfilled_void();
    return std::move(start).then(
        [self]() {
            auto ds = self->dataset_state_;
            auto c = self->container();
            c->refresh_rate_tracker().record(steady_now_ns());
            const std::string branch_id = c->branch()->id();
            const std::string branch_name = current_branch_name(*ds, *c);
            auto [handle, out] = async::make_promise_handle<bool>();
            // The view and the table at once; each says whether it changed.
            async::combine(ds->from_snapshot(), c->refresh())
                .then(
                    [self, c, handle = handle, branch_id, branch_name](async::result<std::tuple<bool, bool>>&& r) {
                        try {
                            async::promise<bool> next;
                            if (r.has_value() && c->branch()->is_deleted()) {
                                // The view's replay, which ran beside the
                                // container's re-read, found the branch gone
                                // (deleted, or moved to a new id by a rebuild).
                                next = self->follow_or_fail(
                                    std::make_exception_ptr(morvlog::branch_deleted_exception(branch_name)), branch_id,
                                    branch_name);
                            } else if (r.has_value()) {
                                const auto [view_changed, table_changed] = r.value();
                                next = self->finish_refresh(view_changed || table_changed, branch_id, branch_name);
                            } else if (base::holds<morvlog::log_notexists_exception>(r.exception()) ||
                                       base::holds<morvlog::branch_deleted_exception>(r.exception())) {
                                next = self->follow_or_fail(r.exception(), branch_id, branch_name);
                            } else {
                                handle.set_exception(r.exception());
                                return;
                            }
                            next.then(
                                [handle](async::result<bool>&& done) {
                                    if (done.has_exception()) {
                                        handle.set_exception(done.exception());
                                    } else {
                                        handle.set_value(done.value());
                                    }
                                },
                                async::continuation_target::any_thread());
                        } catch (...) {
                            handle.set_exception(std::current_exception());
                        }
                    },
                    async::continuation_target::main());
            return std::move(out);
        },
        async::continuation_target::main());
}

async::promise<bool> dataset::follow_or_fail(std::exception_ptr error, const std::string& branch_id,
                                             const std::string& branch_name)
{
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    // The branch may live on under a new id; the log is read, not its cache.
    return dataset_state_->log->find_branch_id(branch_name, 0)
        .then(
            [self, error, branch_id, branch_name](std::optional<std::string> now) -> async::promise<bool> {
                if (!now || *now == branch_id) {
                    std::rethrow_exception(error);
                }
                return self->reopen_branch(branch_name, *now);
            },
            async::continuation_target::main());
}

async::promise<bool> dataset::finish_refresh(bool changed, const std::string& branch_id, const std::string& branch_name)
{
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    return dataset_state_->log->find_branch_id(branch_name, static_cast<std::int64_t>(branch_lookup_max_age_ms_))
        .then(
            [self, changed, branch_id, branch_name](std::optional<std::string> now) -> async::promise<bool> {
                if (!now || *now == branch_id) {
                    return async::make_fulfilled_promise(bool(changed));
                }
                return self->reopen_branch(branch_name, *now);
            },
            async::continuation_target::main());
}

async::promise<bool> dataset::reopen_branch(const std::string& branch_name, const std::string& new_id)
{
    if (!reopen_on_identity_change_.load()) {
        throw morvlog::branch_identity_changed_exception(branch_name, new_id);
    }
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    auto ds = dataset_state_;
    // The view was rebuilt from the newest snapshot: the branch of the new
    // id is in its table, else the view is first brought up to date.
    return ds->from_snapshot()
        .then(
            [ds, new_id](bool) {
                auto found = ds->branch_by_id(new_id);
                if (!found) {
                    throw morvenic::branch_not_found_exception(new_id);
                }
                return morvenic::dataset::open_branch_container(ds, std::move(found));
            },
            async::continuation_target::main())
        .then(
            [self](std::shared_ptr<morvenic::data_container> fresh) {
                self->install_container(std::move(fresh));
                return true;
            },
            async::continuation_target::main());
}

void dataset::install_container(std::shared_ptr<morvenic::data_container> fresh)
{
    const auto old = container();
    fresh->set_indexing_mode(old->indexing_mode());
    fresh->set_compaction_mode(old->compaction_mode());
    fresh->set_wal_read_enabled(old->wal_read_enabled());
    if (!fresh->identity_name_source()) {
        fresh->confirm_branch_identity(old->identity_name_source());
    }
    {
        std::lock_guard lock(container_mutex_);
        container_ = std::move(fresh);
    }
    if (is_logging()) {
        debug_log::install_column_hooks(*this);
    }
    copy_build_multiplier();
}

} // namespace morvenic_api
