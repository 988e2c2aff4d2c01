#include <unistd.h>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/cloud/s3_requests.hpp"

namespace storage::s3_impl {

namespace {

using namespace std::chrono;

std::int64_t steady_now_ns()
{
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// The starter's side of one refresh: ends the round (fulfilling the
// operations that wait for it) and settles the starter's promise exactly
// once. Holds the provider weakly, so a refresh in flight does not keep a
// released provider alive. Destroyed without a report (its task dropped by a
// stopped queue, the refresher's promise cancelled), it ends the round
// without a cooldown and fails the starter with `operation_cancelled`.
class s3_refresh_round {
public:
    s3_refresh_round(std::weak_ptr<s3_provider_state> state, async::handle_base<void> starter)
        : state_(std::move(state))
        , starter_(std::move(starter))
    {
    }
    s3_refresh_round(const s3_refresh_round&) = delete;
    s3_refresh_round& operator=(const s3_refresh_round&) = delete;
    ~s3_refresh_round()
    {
        if (reported_) {
            return;
        }
        try {
            end_round();
            starter_.set_exception(std::make_exception_ptr(async::operation_cancelled()));
        } catch (const std::exception& e) {
            base::log_warning(base::logger_names::storage_s3, "ending an abandoned credential refresh failed: {}",
                              e.what());
        }
    }

    void succeeded()
    {
        reported_ = true;
        end_round();
        starter_.set_value();
    }

    // Starts the cooldown while the provider lives; the error goes to the
    // starter unchanged.
    void failed(std::exception_ptr error)
    {
        reported_ = true;
        if (auto s = state_.lock()) {
            s->last_refresh_failure.store(steady_now_ns(), std::memory_order_release);
            base::log_warning(base::logger_names::storage_s3,
                              "credential refresh failed, will retry after cooldown period");
        }
        end_round();
        starter_.set_exception(std::move(error));
    }

private:
    void end_round()
    {
        if (auto s = state_.lock()) {
            s->refresh_in_progress.end();
        }
    }

    std::weak_ptr<s3_provider_state> state_;
    async::handle_base<void> starter_;
    bool reported_ = false;
};

// Builds the client a forked provider lost, outside any lock.
void rebuild_primary(s3_provider_state& s)
{
    auto settings = s.settings();
    auto built = make_s3_client(s.root, settings);
    s.set_settings(std::move(settings));
    s.impl->install_primary(std::move(built));
}

} // namespace

std::shared_ptr<const s3_client::client> client_of(const s3_provider_impl& impl)
{
    auto c = impl.current_client();
    if (!c) {
        throw storage_network_connection("[S3] Network connection error: the S3 client is being rebuilt after a fork ");
    }
    return c;
}

s3_settings to_settings(const credentials_map& map)
{
    return s3_settings(map.begin(), map.end());
}

async::promise<void> ensure_fresh(const std::shared_ptr<s3_provider_state>& state, const char* mode)
{
    const bool lost_clients = !state->impl->current_client();
    if (!lost_clients && !state->impl->stale()) {
        return async::make_fulfilled_void();
    }
    const auto failed_at = state->last_refresh_failure.load(std::memory_order_acquire);
    if (!lost_clients && failed_at != 0 &&
        steady_now_ns() - failed_at < duration_cast<nanoseconds>(seconds(60)).count()) {
        base::log_debug(base::logger_names::storage_s3,
                        "skipping credential refresh - in cooldown period after previous failure");
        return async::make_fulfilled_void();
    }
    if (!state->refresh_in_progress.try_begin()) {
        // Another refresh is in flight: chain on its end, never on a worker
        // of the pool the refresh itself may need.
        return state->refresh_in_progress.wait_for_end();
    }
    std::weak_ptr<s3_provider_state> weak = state;
    auto [starter, result] = async::make_promise_handle<void>();
    auto round = std::make_shared<s3_refresh_round>(weak, std::move(starter));
    if (lost_clients) {
        // Building a client is blocking network work (region discovery, a
        // credentials source): a task of its own on the storage pool.
        async::detach(async::run_on_bg_queue(
            storage_work_queue(),
            [weak, round] {
                try {
                    if (auto s = weak.lock()) {
                        rebuild_primary(*s);
                    }
                } catch (...) {
                    round->failed(std::current_exception());
                    return;
                }
                round->succeeded();
            },
            request_priority));
        return std::move(result);
    }
    async::promise<credentials_map> request;
    try {
        request = state->refresher(to_credentials(state->settings()), mode);
        if (request.empty()) {
            throw storage_other_error("the credential refresher returned no promise");
        }
    } catch (...) {
        round->failed(std::current_exception());
        return std::move(result);
    }
    // The completion builds the new client, which may ask STS or the
    // service: it runs as a storage task once the refresher's promise has
    // its value, occupying no worker while the refresher works.
    auto keep = std::make_shared<async::promise<credentials_map>>(std::move(request));
    keep->then(
        [keep, weak, round](async::result<credentials_map>&& r) mutable {
            if (!r.has_value()) {
                round->failed(r.has_exception() ? r.exception()
                                                : std::make_exception_ptr(async::operation_cancelled()));
                return;
            }
            auto s = weak.lock();
            if (!s) {
                round->succeeded();
                return;
            }
            try {
                s->last_refresh_failure.store(0, std::memory_order_release);
                if (s->impl->stale()) {
                    auto settings = to_settings(r.value());
                    base::log_debug(base::logger_names::storage_s3, "finish exchange credentials for pid: {}",
                                    static_cast<long>(getpid()));
                    // Built without the client lock: choosing credentials may
                    // run a program or ask STS, and finding the region may ask
                    // the service.
                    auto built = make_s3_client(s->root, settings);
                    s->set_settings(std::move(settings));
                    s->impl->install_refreshed(std::move(built));
                }
            } catch (...) {
                round->failed(std::current_exception());
                return;
            }
            round->succeeded();
        },
        async::targets::on_queue_or_here(storage_work_queue()));
    return std::move(result);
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

std::shared_ptr<s3_provider_state> derive_state(const s3_provider_state& parent, std::string root)
{
    auto s = std::make_shared<s3_provider_state>();
    s->root = std::move(root);
    s->refresher = parent.refresher;
    s->impl = parent.impl->copy();
    s->set_settings(parent.settings());
    return s;
}

void before_fork(s3_provider_state& state) noexcept
{
    state.impl->stop_clients();
}

} // namespace storage::s3_impl
