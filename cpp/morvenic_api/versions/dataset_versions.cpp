// The current version, the history and the rollback of a writable dataset.

#include <exception>
#include <memory>
#include <utility>

#include "async/post_to_main_queue.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/versions/history.hpp"
#include "morvlog/log/exceptions.hpp"

namespace morvenic_api {

std::string dataset::version() const
{
    const auto c = container();
    if (c->has_uncommitted_changes()) {
        return uncommitted_version;
    }
    auto held = c->snapshot();
    return held ? held->version : std::string();
}

std::shared_ptr<morvenic_api::history> dataset::history() const
{
    const auto c = container();
    auto held = c->snapshot();
    auto out =
        held ? history::from_snapshot(*held, c->branch(), dataset_state_) : std::make_shared<morvenic_api::history>();
    if (c->has_uncommitted_changes()) {
        out->versions.emplace_back(uncommitted_commit(), c->branch(), dataset_state_);
    }
    return out;
}

async::promise<std::shared_ptr<morvenic_api::history>> dataset::read_history() const
{
    auto c = container();
    auto held = c->snapshot();
    if (!held) {
        return async::make_fulfilled_promise(history());
    }
    auto b = c->branch();
    return history::read_from_snapshot(std::move(held), std::move(b), dataset_state_)
        .then(
            [c, ds = dataset_state_](std::shared_ptr<morvenic_api::history> out) {
                if (c->has_uncommitted_changes()) {
                    out->versions.emplace_back(uncommitted_commit(), c->branch(), ds);
                }
                return out;
            },
            async::targets::here());
}

async::promise<void> dataset::rollback()
{
    auto self = std::static_pointer_cast<dataset>(shared_from_this());
    return async::post_to_main_queue([self]() -> async::promise<void> {
        const bool timer_was_armed = self->auto_commit_timer_.load() != 0;
        self->cancel_auto_commit_timer();
        if (!self->has_pending_changes()) {
            if (timer_was_armed) {
                self->start_auto_commit_timer();
            }
            return async::make_fulfilled_void();
        }
        // Staged dataset-level operations go with the rows, and with them
        // the changes they made in memory: the name, description, metadata
        // and tags return to what the held `_meta` snapshot committed.
        const auto finish = [self, timer_was_armed] {
            const auto& ds = self->dataset_state_;
            if (ds->drop_pending_operations()) {
                ds->replay_held_snapshot();
            }
            if (timer_was_armed) {
                self->start_auto_commit_timer();
            }
        };
        const auto held = self->container()->branch();
        if (held->is_deleted()) {
            // The branch is gone or carries a new id (a rebuild): its changes
            // are dropped and the handle follows the name, as a refresh does.
            const auto current = self->container()->identity_name_source();
            auto name = current ? (*current)() : std::string();
            if (name.empty()) {
                name = held->name();
            }
            return self
                ->follow_or_fail(std::make_exception_ptr(morvlog::branch_deleted_exception(name)), held->id(), name)
                .then([finish](bool) { finish(); }, async::continuation_target::main());
        }
        return morvenic::data_container::create(held, self->dataset_state_->log)
            .then(
                [self, finish](std::shared_ptr<morvenic::data_container> fresh) {
                    self->install_container(std::move(fresh));
                    finish();
                },
                async::continuation_target::main());
    });
}

} // namespace morvenic_api
