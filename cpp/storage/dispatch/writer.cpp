/*
 * Implements the writer operations that can be composed from a provider's own put, remove and
 * reader. Batch removal keeps its progress in a shared state object that moves from window to
 * window until its producer is given the flags or an error. The conditional removal chains a
 * metadata lookup to a remove. Both hold a shared pointer to the writer while they work, so the
 * writer must itself be owned by a shared pointer.
 */
#include "storage/dispatch/writer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/impl/chain.hpp"
#include "storage/dispatch/reader.hpp"

namespace storage {

namespace {

// The number of removals started together; the next group waits for all of them.
constexpr std::size_t removal_window = 32;

// Removes the paths of `state` window by window; each window starts when the
// previous one has completed. Windows that complete at once are handled in
// the loop, so a provider that answers synchronously does not recurse.
struct batch_removal : std::enable_shared_from_this<batch_removal> {
    std::shared_ptr<writer> target;
    std::vector<std::string> paths;
    // Sized for every path before the first window runs, because results are stored by index.
    icm::vector<bool> flags;
    async::handle_base<icm::vector<bool>> producer;

    // The results of a window count from 0, so first shifts them to their place in the input.
    void store(std::size_t first, std::vector<bool>&& results)
    {
        for (std::size_t i = 0; i < results.size(); ++i) {
            flags[first + i] = results[i];
        }
    }

    // Handles the paths from first onward. With 70 paths the windows are [0, 32), [32, 64) and
    // [64, 70). An exception thrown here, also by a remove call itself, reaches the caller through
    // the producer.
    void run(std::size_t first)
    {
        try {
            while (first < paths.size()) {
                const std::size_t last = std::min(paths.size(), first + removal_window);
                std::vector<async::promise<bool>> window;
                window.reserve(last - first);
                for (std::size_t i = first; i < last; ++i) {
                    window.push_back(target->remove(paths[i]));
                }
                // The join must stay alive until it completes; its continuation
                // holds it.
                auto joined = std::make_shared<async::promise<std::vector<bool>>>(async::when_all(std::move(window)));
                if (!joined->is_ready()) {
                    // The continuation owns this state from here on and may run on any thread, so
                    // the loop returns without touching the flags again.
                    joined->then(
                        [joined, self = shared_from_this(), first, last](async::result<std::vector<bool>>&& outcome) {
                            // One failed window fails the whole batch: later windows are not
                            // started, and what was already removed stays removed.
                            if (async::forward_exception_to(self->producer, outcome)) {
                                return;
                            }
                            self->store(first, std::move(outcome.value()));
                            self->run(last);
                        },
                        async::continuation_target::any_thread());
                    return;
                }
                store(first, joined->get());
                first = last;
            }
            producer.set_value(std::move(flags));
        } catch (...) {
            producer.set_exception(std::current_exception());
        }
    }
};

} // namespace

writer::~writer() = default;

async::promise<resource_meta> writer::put_pieces(const std::string& path, std::vector<base::read_buffer> pieces)
{
    // A single piece is handed on without joining. With no pieces the code below puts an empty
    // object.
    if (pieces.size() == 1) {
        return put(path, std::move(pieces.front()));
    }
    // The total is summed first so that the joined buffer is allocated once.
    std::size_t size = 0;
    for (const auto& piece : pieces) {
        size += piece.size();
    }
    icm::vector<std::uint8_t> joined;
    joined.reserve(size);
    for (const auto& piece : pieces) {
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    return put(path, base::read_buffer::adopt(std::move(joined)));
}

async::promise<void> writer::sync_written_names()
{
    return async::make_fulfilled_void();
}

async::promise<bool> writer::remove_if_match(const std::string& path, const std::string& etag)
{
    // Compares before it deletes; a provider whose storage can compare and
    // delete in one step overrides this.
    auto source = get_reader();
    if (!source) {
        throw write_exception(fmt::format("remove_if_match: no reader for {}", path));
    }
    // The callbacks may run after this call returns, so they share ownership of the writer. The
    // cast is dynamic because provider_base is a virtual base, from which a static cast down is
    // not possible.
    auto self = std::dynamic_pointer_cast<writer>(shared_from_this());
    return impl::chain<bool>(source->meta(path), [self, path, etag](std::optional<resource_meta> current) {
        if (!current) {
            return async::make_fulfilled_promise(true);
        }
        if (current->etag != etag) {
            return async::make_fulfilled_promise(false);
        }
        return impl::chain<bool>(self->remove(path), [path](bool removed) {
            // False already means that the ETag differed, so a remove that reports nothing deleted
            // becomes an error instead.
            if (!removed) {
                throw write_exception(fmt::format("remove_if_match: failed to remove {}", path));
            }
            return true;
        });
    });
}

async::promise<icm::vector<bool>> writer::remove_batch(std::vector<std::string> paths)
{
    if (paths.empty()) {
        return async::make_fulfilled_promise(icm::vector<bool>{});
    }
    auto [producer, consumer] = async::make_promise_handle<icm::vector<bool>>();
    auto state = std::make_shared<batch_removal>();
    state->target = std::dynamic_pointer_cast<writer>(shared_from_this());
    // Must come before the paths are moved away, since it needs their count.
    state->flags.assign(paths.size(), false);
    state->paths = std::move(paths);
    state->producer = producer;
    state->run(0);
    return std::move(consumer);
}

} // namespace storage
