/*
 * Bridges a callback-driven listing to a pull interface through a queue shared by both sides. The
 * listing's callback appends pages, its completion appends an empty end marker, and consumers take
 * entries from the front. The shared state is held by the callbacks and background tasks as well
 * as by the iterator, so it outlives the iterator while they need it.
 */
#include "storage/dispatch/list_iterator.hpp"

#include <utility>

#include "async/bg_queue_promise.hpp"
#include "storage/dispatch/work_queues.hpp"

namespace storage {

namespace {

std::optional<meta_list> pull(list_iterator::impl& state)
{
    std::unique_lock lock(state.mutex);
    // A stop request or the finished flag also ends the wait, so calls made after the end marker
    // was consumed return at once.
    state.ready.wait(lock,
                     [&] { return !state.queue.empty() || state.stop_requested.load() || state.finished.load(); });
    if (state.queue.empty()) {
        return std::nullopt;
    }
    auto entry = std::move(state.queue.front());
    state.queue.pop_front();
    // The error belongs to the end marker, so pages queued ahead of it are handed out first.
    if (!entry && state.error) {
        // Delivered once; afterwards the iterator just reports the end.
        auto error = std::exchange(state.error, nullptr);
        lock.unlock();
        std::rethrow_exception(error);
    }
    return entry;
}

} // namespace

const char* list_iterator::stop_iteration::what() const noexcept
{
    return "stop_iteration";
}

list_iterator::list_iterator(std::shared_ptr<reader> source, std::string path)
    : impl_(std::make_shared<impl>(std::move(source), std::move(path)))
{
}

void list_iterator::start()
{
    // The exchange lets exactly one of several concurrent callers start the listing.
    if (impl_->started.exchange(true)) {
        return;
    }
    auto state = impl_;
    auto producer = [state](const meta_list& page) {
        if (state->stop_requested.load()) {
            return false;
        }
        {
            std::lock_guard lock(state->mutex);
            state->queue.emplace_back(page);
        }
        state->ready.notify_one();
        return true;
    };
    // Flag, error and marker change under one lock, so a consumer that sees the marker also sees
    // its error.
    auto finish = [state](std::exception_ptr error) {
        {
            std::lock_guard lock(state->mutex);
            state->finished.store(true);
            state->error = std::move(error);
            state->queue.emplace_back(std::nullopt);
        }
        state->ready.notify_one();
    };
    async::promise<void> listing;
    try {
        // A reader may throw here instead of returning a failed promise; both cases end in the
        // same marker.
        listing = state->reader->list_iter(state->path, producer);
    } catch (...) {
        finish(std::current_exception());
        return;
    }
    // The completion step only queues the end marker, so it may run on
    // whichever thread ends the listing.
    listing.then(
        [finish](async::result<void>&& outcome) { finish(outcome.has_exception() ? outcome.exception() : nullptr); },
        async::continuation_target::any_thread());
    std::lock_guard lock(state->mutex);
    state->completion = std::move(listing);
}

std::optional<meta_list> list_iterator::next()
{
    start();
    return pull(*impl_);
}

async::promise<meta_list> list_iterator::async_next()
{
    start();
    // The task holds the shared state, not the iterator, and occupies a queue thread while it
    // waits for a page.
    return async::run_on_bg_queue(
        general_work_queue(),
        [state = impl_]() -> meta_list {
            auto page = pull(*state);
            if (!page) {
                throw stop_iteration();
            }
            return std::move(*page);
        },
        async::urgent_priority);
}

void list_iterator::reset()
{
    if (!impl_->started.load()) {
        return; // only a started listing can be asked to stop
    }
    {
        // Without the lock the flag could change between a waiter's check and its sleep, and the
        // notification would be lost.
        std::lock_guard lock(impl_->mutex);
        impl_->stop_requested.store(true);
    }
    impl_->ready.notify_all();
}

} // namespace storage
