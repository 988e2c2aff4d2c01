// Building the pending index blocks of a writable dataset's branch on request.

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_api/recording/debug_log.hpp"
#include "morvlog/locks/lock.hpp"

namespace morvenic_api {

// The steps run in a fixed order: the WAL barrier, the check for uncommitted rows, the branch's
// "index" lock, a refresh of the container, and then the transaction that carries the build. Each
// starts only when the one before it has succeeded, so a failure at any point skips the rest and
// fails the returned promise.
async::promise<void> dataset::build_indexes()
{
    copy_build_multiplier();
    if (is_logging()) {
        debug_log::record(*this, "build_indexes", icm::json::object({}));
    }
    // Taken once for the steps below, so they stay on one container even if a refresh of the
    // facade installs another meanwhile.
    auto ds = dataset_state_;
    auto c = container();
    return fold_wal_barrier().then(
        [ds, c]() {
            // Checked after the barrier has settled, because an answer from before that wait could
            // be out of date.
            if (c->has_uncommitted_changes()) {
                throw std::runtime_error("Cannot build indexes with uncommitted changes");
            }
            return morvlog::lock::acquire(c->log()->manager()->writer, c->branch()->id(), "index",
                                          morvlog::work_lock_lease())
                .then(
                    [ds, c](morvlog::lock held) {
                        // A lock that was not obtained arrives as a value, not as an error, so it
                        // has to be tested before a transaction is begun with it.
                        if (!held.held()) {
                            throw exception(fmt::format(
                                "Failed to acquire index lock on branch '{}': another index build is in progress",
                                c->branch()->id()));
                        }
                        // The container catches up first: a queued transaction that
                        // never commits would hold up every later commit of the branch.
                        auto lock_holder = std::make_shared<morvlog::lock>(std::move(held));
                        return c->refresh().then(
                            [ds, c, lock_holder](bool) {
                                // The shared holder kept the lock through the refresh; the
                                // transaction takes it over from here.
                                auto transaction = c->log()->begin_transaction(c->branch(), std::move(*lock_holder));
                                transaction->message = "Build indexes";
                                // Capturing ds keeps the dataset alive until the build has
                                // finished.
                                return c->build_indexes_on_request(transaction).then([ds](std::string) {});
                            },
                            async::continuation_target::main());
                    },
                    async::continuation_target::main());
        },
        async::continuation_target::main());
}

} // namespace morvenic_api
