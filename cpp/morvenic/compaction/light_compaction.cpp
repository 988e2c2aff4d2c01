/*
 * Builds the callback that turns a span of commits into a compaction transaction, and refreshes a
 * container once the commit has ended. The callback takes a window, visits it, plans rewrites,
 * packs blocks and assembles, all on one shared compactor. It yields a null transaction when there
 * is no window or the visit returns false.
 */
#include <stdexcept>
#include <utility>

#include "morvenic/compaction/light_compaction.hpp"
#include "morvenic/compaction/light_compactor.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace morvenic::impl {

namespace {

using async::targets::here;

} // namespace

morvlog::compactor make_light_compactor(std::shared_ptr<morvlog::morvlog> log)
{
    return [log = std::move(log)](std::shared_ptr<morvlog::snapshot> snapshot,
                                  std::span<const std::shared_ptr<morvlog::commit>> commits)
               -> async::promise<std::shared_ptr<morvlog::transaction>> {
        try {
            const auto window = window_of(commits);
            if (!window) {
                return async::make_fulfilled_promise(std::shared_ptr<morvlog::transaction>());
            }
            auto c = std::make_shared<compactor>(log, std::move(snapshot), *window);
            if (!c->visit_window()) {
                return async::make_fulfilled_promise(std::shared_ptr<morvlog::transaction>());
            }
            if (c->blocks().empty()) {
                return async::make_fulfilled_promise(c->assemble());
            }
            // Both continuations capture the compactor, which keeps it alive after this call
            // returns.
            return c->plan_block_rewrites(c)
                .then([c] { return c->pack_blocks(c); }, here())
                .then([c] { return c->assemble(); }, here());
        } catch (...) {
            // Exceptions thrown before the chain is returned also reach the caller through the
            // promise.
            return async::make_error_promise<std::shared_ptr<morvlog::transaction>>(std::current_exception());
        }
    };
}

async::promise<void> refresh_after_compaction(std::shared_ptr<data_container_base> container,
                                              async::result<std::string> committed)
{
    if (committed.has_exception()) {
        return async::make_error_promise<void>(committed.exception());
    }
    if (!committed.has_value()) {
        return async::make_error_promise<void>(
            std::make_exception_ptr(exception("The compaction commit was cancelled")));
    }
    // Must come before the refresh, which could otherwise be handed the cached state from before
    // the compaction. A failed or cancelled commit leaves the cache alone.
    container->branch()->set_cached_raw_snapshot(nullptr);
    return container->refresh().then([container](bool) {}, async::targets::main_queue());
}

} // namespace morvenic::impl
