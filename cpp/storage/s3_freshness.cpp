/*
 * Keeps an S3 provider's client and credentials usable. make_state builds the first client,
 * derive_state makes a state for another root from an existing one, and ensure_fresh runs ahead of
 * an operation to replace a stale client or one lost in a fork. The work happens on the storage
 * queue, where the state's refresh_in_progress flag admits one refresh at a time and
 * last_refresh_failure spaces out attempts after an error. An operation waits for the promise of
 * ensure_fresh and then takes its client through client_of.
 */
#include <unistd.h>

#include <thread>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/s3_requests.hpp"

namespace storage::s3_impl {

namespace {

using namespace std::chrono;

// Steady time, so that a change of the wall clock can neither shorten nor stretch the cooldown
// measured with it.
std::int64_t steady_now_ns()
{
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Clears the refresh flag when the refresh task ends, also when it is
// dropped without having run (its queue stopped, its promise cancelled), so
// no later operation waits for a refresh that never comes.
class refresh_flag {
public:
    explicit refresh_flag(std::weak_ptr<s3_provider_state> s) : state_(std::move(s)) {}
    refresh_flag(refresh_flag&& o) noexcept : state_(std::move(o.state_)) { o.state_.reset(); }
    refresh_flag(const refresh_flag&) = delete;
    ~refresh_flag() { clear(); }

    void clear()
    {
        if (auto s = state_.lock()) {
            s->refresh_in_progress.store(false, std::memory_order_release);
        }
        // Letting go of the state makes clear() work once: the destructor, running later, cannot
        // lower a flag that another refresh has raised since.
        state_.reset();
    }

private:
    std::weak_ptr<s3_provider_state> state_;
};

// The time is stored before the flag drops, so an operation that was waiting on the flag finds the
// failure already recorded.
void record_failure(const std::weak_ptr<s3_provider_state>& weak)
{
    if (auto s = weak.lock()) {
        s->last_refresh_failure.store(steady_now_ns(), std::memory_order_release);
        s->refresh_in_progress.store(false, std::memory_order_release);
        base::log_warning(base::logger_names::storage_s3, "credential refresh failed, will retry after cooldown period");
    }
}

// Builds the client a forked provider lost, outside any lock.
void rebuild_primary(s3_provider_state& s)
{
    // Works from the stored settings; the refresher is not asked for new credentials here.
    auto settings = s.settings();
    auto built = make_s3_client(s.root, settings);
    s.set_settings(std::move(settings));
    s.impl->install_primary(std::move(built));
}

} // namespace

// The returned pointer shares ownership, so a caller can finish its request on this client even if
// a refresh installs another one meanwhile.
std::shared_ptr<const s3_client::client> client_of(const s3_provider_impl& impl)
{
    auto c = impl.current_client();
    if (!c) {
        throw storage_network_connection("[S3] Network connection error: the S3 client is being rebuilt after a fork ");
    }
    return c;
}

// Holds just the entries of the map; nothing from the provider's earlier settings is merged in.
s3_settings to_settings(const credentials_map& map)
{
    return s3_settings(map.begin(), map.end());
}

// Returns a fulfilled promise when there is nothing to do or the cooldown runs, a waiting task
// when another refresh is active, and otherwise the refresh itself, whose exception reaches the
// caller through the promise.
async::promise<void> ensure_fresh(const std::shared_ptr<s3_provider_state>& state, const char* mode)
{
    const bool lost_clients = !state->impl->current_client();
    if (!lost_clients && !state->impl->stale()) {
        return async::make_fulfilled_void();
    }
    const auto failed_at = state->last_refresh_failure.load(std::memory_order_acquire);
    // A failure time of 0 means none is recorded. After a failure at 100 s, a call at 130 s
    // returns at once and the operation goes on with the client it has; at 160 s the difference is
    // no longer below 60 s and a refresh is tried. A missing client skips the cooldown, as there
    // is nothing to go on with.
    if (!lost_clients && failed_at != 0 && steady_now_ns() - failed_at < duration_cast<nanoseconds>(seconds(60)).count()) {
        base::log_debug(base::logger_names::storage_s3,
                        "skipping credential refresh - in cooldown period after previous failure");
        return async::make_fulfilled_void();
    }
    // The exchange picks one winner among concurrent callers: whoever reads false owns the refresh
    // and must see the flag lowered again.
    if (state->refresh_in_progress.exchange(true, std::memory_order_acq_rel)) {
        // Another refresh is in flight: wait on a worker until it ends.
        return async::run_on_bg_queue(
            storage_work_queue(),
            [state] {
                // Ends when the flag drops, whatever the outcome: a failed refresh is reported to
                // the caller that started it, not to those waiting here.
                while (state->refresh_in_progress.load(std::memory_order_acquire)) {
                    std::this_thread::sleep_for(milliseconds(1));
                }
            },
            request_priority);
    }
    std::weak_ptr<s3_provider_state> weak = state;
    std::string m = mode;
    return async::run_on_bg_queue(
        storage_work_queue(),
        [weak, m, lost_clients, flag = std::make_shared<refresh_flag>(weak)] {
            auto s = weak.lock();
            if (!s) {
                return;
            }
            if (lost_clients) {
                try {
                    rebuild_primary(*s);
                } catch (...) {
                    // No failure time is recorded for a rebuild, so the next operation that finds
                    // no client may try again immediately.
                    flag->clear();
                    throw;
                }
                flag->clear();
                return;
            }
            credentials_map fresh;
            try {
                auto request = s->refresher(to_credentials(s->settings()), m);
                // Blocks this worker until the refresher answers, and rethrows its error into the
                // catch below.
                fresh = async::to_std_future(std::move(request)).get();
                s->last_refresh_failure.store(0, std::memory_order_release);
                // Checked again because the refresher may have taken a while; if the client is no
                // longer stale, the fetched credentials are dropped.
                if (s->impl->stale()) {
                    auto settings = to_settings(fresh);
                    base::log_debug(base::logger_names::storage_s3, "finish exchange credentials for pid: {}",
                                    static_cast<long>(getpid()));
                    // Built without the client lock: choosing credentials may
                    // run a program or ask STS, and finding the region may ask
                    // the service.
                    auto built = make_s3_client(s->root, settings);
                    // Settings and client are replaced only after the build succeeded, so an
                    // exception from make_s3_client leaves the previous pair in place.
                    s->set_settings(std::move(settings));
                    s->impl->install_refreshed(std::move(built));
                }
            } catch (...) {
                record_failure(weak);
                flag->clear();
                throw;
            }
            flag->clear();
        },
        request_priority);
}

std::shared_ptr<s3_provider_state> make_state(std::string root, const s3_settings& settings,
                                              credentials_refresher refresher)
{
    auto s = std::make_shared<s3_provider_state>();
    s->root = std::move(root);
    s->refresher = std::move(refresher);
    s->impl = std::make_shared<s3_provider_impl>();
    auto own = settings;
    auto built = make_s3_client(s->root, own);
    s->set_settings(std::move(own));
    s->impl->install_primary(std::move(built));
    return s;
}

// Calls no make_s3_client: the clients come from the parent's copy(). The refresh flag and failure
// time are the new state's own, so a cooldown of the parent does not hold it back.
std::shared_ptr<s3_provider_state> derive_state(const s3_provider_state& parent, std::string root)
{
    auto s = std::make_shared<s3_provider_state>();
    s->root = std::move(root);
    s->refresher = parent.refresher;
    s->impl = parent.impl->copy();
    s->set_settings(parent.settings());
    return s;
}

// An operation that afterwards finds no current client takes the rebuild path of ensure_fresh.
// Being noexcept, this ends the process if stopping the clients throws.
void before_fork(s3_provider_state& state) noexcept
{
    state.impl->stop_clients();
}

} // namespace storage::s3_impl
