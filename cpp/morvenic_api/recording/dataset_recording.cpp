// Switching the operation recorder of a writable dataset on and off.

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "async/bg_queue.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/recording/debug_log.hpp"

namespace morvenic_api {

void dataset::start_logging()
{
    const bool started = recorder_.write([](debug_log::recorder_state& s) {
        if (s.queue) {
            return false;
        }
        s.session_id = debug_log::new_session_id();
        s.queue = std::make_unique<async::bg_queue>(1, false);
        s.gate = debug_log::make_write_gate();
        s.pending_writes.clear();
        return true;
    });
    if (started) {
        debug_log::install_column_hooks(*this);
    }
}

void dataset::stop_logging()
{
    using debug_log::recorder_state;
    // Recording stays on while the queued writes, taken out of the list, are
    // waited for outside the lock, so that calls recorded meanwhile neither
    // wait nor get lost; the session ends once a look under the lock finds
    // every write queued since finished too.
    for (;;) {
        auto in_flight = recorder_.write([](recorder_state& s) -> std::optional<std::vector<async::promise<void>>> {
            if (!s.queue) {
                return std::nullopt;
            }
            // The queued writes could never run while their own worker waits here.
            if (s.queue->is_current_thread()) {
                throw std::logic_error("stop_logging cannot run on the operation recorder's own thread");
            }
            return std::exchange(s.pending_writes, {});
        });
        if (!in_flight) {
            return;
        }
        for (auto& write : *in_flight) {
            auto done = async::to_std_future(write);
            try {
                done.get();
            } catch (...) {
                // A failed record write was logged when it failed; the session
                // ends all the same.
            }
        }
        enum class step { gone, again, ended };
        std::unique_ptr<async::bg_queue> queue;
        const auto outcome = recorder_.write([&queue](recorder_state& s) {
            if (!s.queue) {
                return step::gone;
            }
            const bool all_finished = std::all_of(s.pending_writes.begin(), s.pending_writes.end(),
                                                  [](const auto& p) { return p.is_ready() || p.is_cancelled(); });
            if (!all_finished) {
                return step::again;
            }
            queue = std::move(std::exchange(s, recorder_state{}).queue);
            return step::ended;
        });
        if (outcome == step::again) {
            continue;
        }
        if (outcome == step::ended) {
            queue.reset();
            debug_log::clear_column_hooks(*this);
        }
        return;
    }
}

} // namespace morvenic_api
