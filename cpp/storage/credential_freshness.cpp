/*
 * Decides when credentials are due for renewal and keeps renewals that share one refresh_control
 * from overlapping. ensure_fresh probes the current expiry and age, returns at once when nothing
 * is due or a recent failure is cooling down, and otherwise claims the running flag or waits for
 * its holder. The claimant starts the exchange, whose continuation applies the new credentials,
 * reports through the ticket and then settles the caller's promise. The flag and the time of the
 * last failure are the state that concurrent callers share.
 */
#include "storage/credential_freshness.hpp"

#include <limits>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "async/bg_queue_promise.hpp"
#include "async/task.hpp"
#include "base/logger.hpp"
#include "storage/work_queues.hpp"

namespace storage {

namespace {

std::int64_t steady_ns(std::chrono::steady_clock::time_point t) noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Clears the running flag if the refresh continuation is destroyed without
// having reported, as a cancelled chain does.
class refresh_ticket {
public:
    explicit refresh_ticket(std::shared_ptr<refresh_control> control) : control_(std::move(control)) {}
    // A copy would clear the running flag a second time, possibly while a later refresh holds it.
    refresh_ticket(const refresh_ticket&) = delete;
    refresh_ticket& operator=(const refresh_ticket&) = delete;
    ~refresh_ticket()
    {
        if (!reported_) {
            control_->abandon();
        }
    }
    // Marks the ticket reported, so that its destructor, which may run later, leaves alone a flag
    // that another refresh has claimed by then.
    void succeeded() noexcept
    {
        reported_ = true;
        control_->succeeded();
    }
    void failed() noexcept
    {
        reported_ = true;
        control_->failed(std::chrono::steady_clock::now());
    }

private:
    std::shared_ptr<refresh_control> control_;
    bool reported_ = false;
};

} // namespace

// Without an expiration the answer is false, and only the age limit in refresh_is_due can trigger
// a refresh.
bool expiry_is_close(std::optional<std::chrono::system_clock::time_point> expiration,
                     std::chrono::system_clock::time_point now) noexcept
{
    return expiration && *expiration - now < expiry_margin;
}

// The expiration is a wall-clock time, but the age is measured on the steady clock, so adjusting
// the system time does not change it.
bool refresh_is_due(std::optional<std::chrono::system_clock::time_point> expiration,
                    std::chrono::steady_clock::time_point created_at, std::chrono::system_clock::time_point now,
                    std::chrono::steady_clock::time_point steady_now) noexcept
{
    return expiry_is_close(expiration, now) || steady_now - created_at > age_limit;
}

std::chrono::system_clock::time_point expiry_from_seconds(unsigned long long seconds)
{
    // The most whole seconds that fit in signed 64-bit nanoseconds: 9223372036 is accepted and
    // 9223372037 throws. Without the check, the conversion below could overflow.
    constexpr auto limit = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max() / 1000000000);
    if (seconds > limit) {
        throw std::out_of_range("the credentials' expiration is beyond the clock's range");
    }
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(static_cast<std::int64_t>(seconds))));
}

// Of several threads calling at once, one swaps false to true and gets true back; the others get
// false until the flag is cleared.
bool refresh_control::try_begin() noexcept
{
    bool expected = false;
    return running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

// The stamp is written before the flag is released, so the thread that next claims the flag also
// sees the new stamp. failed keeps the same order.
void refresh_control::succeeded() noexcept
{
    last_failure_.store(0, std::memory_order_release);
    running_.store(false, std::memory_order_release);
}

void refresh_control::failed(std::chrono::steady_clock::time_point now) noexcept
{
    // A stamp of 0 would read as "no failure".
    last_failure_.store(std::max<std::int64_t>(steady_ns(now), 1), std::memory_order_release);
    running_.store(false, std::memory_order_release);
}

// Leaves the failure stamp as it was: a cancelled refresh starts no cooldown, and the next due
// call may try again at once unless an earlier failure still counts.
void refresh_control::abandon() noexcept { running_.store(false, std::memory_order_release); }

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
    // Callers in the cooldown get success, not an error, and go on with the credentials they have,
    // even though these are due.
    if (control->cooling_down(steady_now)) {
        base::log_debug(hooks.logger, "skipping credential refresh - in cooldown period after previous failure");
        return async::make_fulfilled_void();
    }
    if (!control->try_begin()) {
        // Joiners wait for the running refresh on a storage worker, never on
        // the caller's thread, and succeed whatever its outcome.
        return async::run_on_bg_queue(
            storage_work_queue(),
            [control] {
                while (control->running()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            },
            async::urgent_priority);
    }
    // From here the ticket answers for the running flag. Each way out must report to it or drop
    // it, or joiners would wait forever.
    auto ticket = std::make_shared<refresh_ticket>(control);
    async::promise<credentials_map> exchanged;
    try {
        exchanged = hooks.exchange();
    } catch (...) {
        // An exception from starting the exchange begins the cooldown too, and reaches the caller
        // through the promise instead of being thrown.
        ticket->failed();
        base::log_warning(hooks.logger, "credential refresh failed, will retry after cooldown period");
        return async::make_error_promise<void>(std::current_exception());
    }
    if (exchanged.empty()) {
        ticket->failed();
        return async::make_error_promise<void>(
            std::make_exception_ptr(std::runtime_error("the credential exchange returned no promise")));
    }
    auto [producer, consumer] = async::make_promise_handle<void>();
    // The exchange promise lives in its own continuation until that runs.
    auto keep = std::make_shared<async::promise<credentials_map>>(std::move(exchanged));
    keep->then(
        [keep, ticket, producer = producer, apply = hooks.apply, logger = hooks.logger](async::result<credentials_map>&& r) mutable {
            if (r.has_value()) {
                try {
                    // The refresh counts as done only once apply returns; if it throws, the
                    // cooldown starts as for a failed exchange. The ticket reports before the
                    // producer is set, so a caller resumed by the promise finds the flag already
                    // released.
                    apply(std::move(r.value()));
                    base::log_debug(logger, "finish exchange credentials for pid: {}", ::getpid());
                    ticket->succeeded();
                    producer.set_value();
                    return;
                } catch (...) {
                    ticket->failed();
                    base::log_warning(logger, "credential refresh failed, will retry after cooldown period");
                    producer.set_exception(std::current_exception());
                    return;
                }
            }
            ticket->failed();
            base::log_warning(logger, "credential refresh failed, will retry after cooldown period");
            // A result with neither a value nor an exception is passed on as a cancellation.
            producer.set_exception(r.has_exception() ? r.exception()
                                                     : std::make_exception_ptr(async::operation_cancelled()));
        },
        async::continuation_target::any_thread());
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(consumer);
}

} // namespace storage
