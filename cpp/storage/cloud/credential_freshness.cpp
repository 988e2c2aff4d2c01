#include "storage/cloud/credential_freshness.hpp"

#include <limits>
#include <stdexcept>
#include <unistd.h>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace storage {

namespace {

std::int64_t steady_ns(std::chrono::steady_clock::time_point t) noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The starter's side of one refresh: ends the round and settles the
// starter's promise exactly once. Destroyed without a report (the exchange's
// continuation was dropped, as a cancelled chain does), it ends the round
// without a cooldown and fails the starter with `operation_cancelled`, so
// neither the waiters nor the starter wait for ever.
class refresh_ticket {
public:
    refresh_ticket(std::shared_ptr<refresh_control> control, async::handle_base<void> starter)
        : control_(std::move(control))
        , starter_(std::move(starter))
    {
    }
    refresh_ticket(const refresh_ticket&) = delete;
    refresh_ticket& operator=(const refresh_ticket&) = delete;
    ~refresh_ticket()
    {
        if (reported_) {
            return;
        }
        try {
            control_->abandon();
            starter_.set_exception(std::make_exception_ptr(async::operation_cancelled()));
        } catch (const std::exception& e) {
            base::log_warning(base::logger_names::storage, "ending an abandoned credential refresh failed: {}",
                              e.what());
        }
    }
    void succeeded()
    {
        reported_ = true;
        control_->succeeded();
        starter_.set_value();
    }
    void failed(std::exception_ptr error, std::string_view logger)
    {
        reported_ = true;
        control_->failed(std::chrono::steady_clock::now());
        base::log_warning(logger, "credential refresh failed, will retry after cooldown period");
        starter_.set_exception(std::move(error));
    }

private:
    std::shared_ptr<refresh_control> control_;
    async::handle_base<void> starter_;
    bool reported_ = false;
};

} // namespace

bool expiry_is_close(std::optional<std::chrono::system_clock::time_point> expiration,
                     std::chrono::system_clock::time_point now) noexcept
{
    return expiration && *expiration - now < expiry_margin;
}

bool refresh_is_due(std::optional<std::chrono::system_clock::time_point> expiration,
                    std::chrono::steady_clock::time_point created_at, std::chrono::system_clock::time_point now,
                    std::chrono::steady_clock::time_point steady_now) noexcept
{
    return expiry_is_close(expiration, now) || steady_now - created_at > age_limit;
}

std::chrono::system_clock::time_point expiry_from_seconds(unsigned long long seconds)
{
    constexpr auto limit = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max() / 1000000000);
    if (seconds > limit) {
        throw std::out_of_range("the credentials' expiration is beyond the clock's range");
    }
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(static_cast<std::int64_t>(seconds))));
}

bool refresh_rounds::try_begin()
{
    std::lock_guard lock(mutex_);
    if (current_) {
        return false;
    }
    auto [ended, consumer] = async::make_promise_handle<void>();
    current_.emplace(round{std::move(ended), async::shared_promise<void>(std::move(consumer))});
    return true;
}

async::promise<void> refresh_rounds::wait_for_end() const
{
    std::lock_guard lock(mutex_);
    if (!current_) {
        return async::make_fulfilled_void();
    }
    return current_->waiters.get_promise();
}

void refresh_rounds::end()
{
    std::optional<round> finished;
    {
        std::lock_guard lock(mutex_);
        finished.swap(current_);
    }
    // Waiters' continuations are dispatched outside the lock: one of them may
    // start the next refresh.
    if (finished) {
        finished->ended.set_value();
    }
}

bool refresh_rounds::running() const
{
    std::lock_guard lock(mutex_);
    return current_.has_value();
}

void refresh_control::succeeded()
{
    last_failure_.store(0, std::memory_order_release);
    rounds_.end();
}

void refresh_control::failed(std::chrono::steady_clock::time_point now)
{
    // A stamp of 0 would read as "no failure". Stored before the refresh
    // ends, so a caller arriving after it sees the cooldown.
    last_failure_.store(std::max<std::int64_t>(steady_ns(now), 1), std::memory_order_release);
    rounds_.end();
}

void refresh_control::abandon()
{
    rounds_.end();
}

bool refresh_control::cooling_down(std::chrono::steady_clock::time_point now) const noexcept
{
    const auto failure = last_failure_.load(std::memory_order_acquire);
    return failure != 0 && steady_ns(now) - failure < std::chrono::nanoseconds(refresh_cooldown).count();
}

async::promise<void> ensure_fresh(const std::shared_ptr<refresh_control>& control, const refresh_hooks& hooks)
{
    const auto [expiration, created_at] = hooks.probe();
    const auto now = std::chrono::system_clock::now();
    const auto steady_now = std::chrono::steady_clock::now();
    if (!refresh_is_due(expiration, created_at, now, steady_now)) {
        return async::make_fulfilled_void();
    }
    if (control->cooling_down(steady_now)) {
        base::log_debug(hooks.logger, "skipping credential refresh - in cooldown period after previous failure");
        return async::make_fulfilled_void();
    }
    if (!control->try_begin()) {
        // Joiners chain on the running refresh and succeed whatever its
        // outcome.
        return control->wait_for_end();
    }
    {
        // A refresh that ended between the probe above and the begin has
        // already installed fresh credentials: look again before exchanging.
        const auto [fresh_expiration, fresh_created_at] = hooks.probe();
        if (!refresh_is_due(fresh_expiration, fresh_created_at, std::chrono::system_clock::now(),
                            std::chrono::steady_clock::now())) {
            control->abandon();
            return async::make_fulfilled_void();
        }
    }
    auto [starter, consumer] = async::make_promise_handle<void>();
    auto ticket = std::make_shared<refresh_ticket>(control, std::move(starter));
    async::promise<credentials_map> exchanged;
    try {
        exchanged = hooks.exchange();
        if (exchanged.empty()) {
            throw storage_other_error("the credential exchange returned no promise");
        }
    } catch (...) {
        ticket->failed(std::current_exception(), hooks.logger);
        return std::move(consumer);
    }
    // The exchange promise lives in its own continuation until that runs.
    auto keep = std::make_shared<async::promise<credentials_map>>(std::move(exchanged));
    keep->then(
        [keep, ticket, apply = hooks.apply, logger = hooks.logger](async::result<credentials_map>&& r) mutable {
            if (!r.has_value()) {
                ticket->failed(
                    r.has_exception() ? r.exception() : std::make_exception_ptr(async::operation_cancelled()), logger);
                return;
            }
            try {
                apply(std::move(r.value()));
            } catch (...) {
                ticket->failed(std::current_exception(), logger);
                return;
            }
            base::log_debug(logger, "finish exchange credentials for pid: {}", ::getpid());
            ticket->succeeded();
        },
        async::continuation_target::any_thread());
    return std::move(consumer);
}

} // namespace storage
