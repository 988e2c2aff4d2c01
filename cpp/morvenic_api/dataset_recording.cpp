// Switching the operation recorder of a writable dataset on and off.

#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

#include "async/bg_queue.hpp"
#include "morvenic_api/dataset.hpp"
#include "morvenic_api/debug_log.hpp"

namespace morvenic_api {

void dataset::start_logging()
{
    if (log_queue) {
        return;
    }
    log_session_id = debug_log::new_session_id();
    log_queue = std::make_unique<async::bg_queue>(1, false);
    pending_log_writes.clear();
    debug_log::install_column_hooks(*this);
}

void dataset::stop_logging()
{
    if (!log_queue) {
        return;
    }
    // The queued writes could never run while their own worker waits here.
    if (log_queue->is_current_thread()) {
        throw std::logic_error("stop_logging cannot run on the operation recorder's own thread");
    }
    for (auto& write : pending_log_writes) {
        auto done = async::to_std_future(write);
        try {
            done.get();
        } catch (...) {
            // A failed record write was logged when it failed; the session
            // ends all the same.
        }
    }
    pending_log_writes.clear();
    log_queue.reset();
    log_session_id.clear();
    debug_log::clear_column_hooks(*this);
}

} // namespace morvenic_api
