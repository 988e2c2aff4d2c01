/*
 * Creates counters paired with rate gauges and holds the process's current meter. An addition goes
 * to the exporting instrument, if there is one, and to a pending sum; observing the gauge divides
 * that sum by the elapsed time and starts it anew. A process-wide map keeps one gauge per name,
 * and through its callback the counter, alive.
 */
#include "telemetry/metrics.hpp"

#include <unordered_map>
#include <utility>

#include "base/fork_safe_mutex.hpp"

namespace telemetry {

namespace {

struct meter_slot {
    base::fork_safe_mutex mutex;
    std::shared_ptr<meter> current;
};

// Never destroyed: the exit handler that shuts telemetry down clears it, and
// that handler may be registered before the slot is first made.
meter_slot& installed_meter()
{
    static auto* const slot = new meter_slot;
    return *slot;
}

// Every rate gauge by name, for the life of the process.
struct rate_gauge_map {
    base::fork_safe_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<impl::gauge_impl<double>>> gauges;
};

// Never destroyed, for the same reason as the meter slot.
rate_gauge_map& rate_gauges()
{
    static auto* const map = new rate_gauge_map;
    return *map;
}

} // namespace

meter::counter_instrument::~counter_instrument() = default;
meter::registration::~registration() = default;
meter::~meter() = default;
metric_holder::~metric_holder() = default;

void set_meter(std::shared_ptr<meter> m)
{
    auto& slot = installed_meter();
    std::lock_guard guard(slot.mutex);
    slot.current = std::move(m);
}

// Returns an owning copy, so the meter stays alive for a caller that is creating instruments while
// set_meter replaces it.
std::shared_ptr<meter> current_meter()
{
    auto& slot = installed_meter();
    std::lock_guard guard(slot.mutex);
    return slot.current;
}

namespace impl {

counter_impl<unsigned long>::counter_impl(std::unique_ptr<meter::counter_instrument> instrument,
                                          clock::time_point start)
    : instrument_(std::move(instrument))
    , last_observation_(start)
{
}

void counter_impl<unsigned long>::add(unsigned long value)
{
    add(value, {});
}

void counter_impl<unsigned long>::add(unsigned long value, const attributes& attributes)
{
    if (instrument_) {
        instrument_->add(value, attributes);
    }
    // Relaxed order is enough, because the sum publishes no other data; atomicity alone keeps
    // additions from being lost.
    pending_.fetch_add(value, std::memory_order_relaxed);
}

// With 500 added over 250 ms the result is 500 / 250 * 1000 = 2000.0 per second. The mutex keeps
// the pending sum and the start of its interval in step when several threads observe.
double counter_impl<unsigned long>::observe_rate(clock::time_point now)
{
    std::lock_guard guard(observe_mutex_);
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_observation_).count();
    // Also covers a system clock that was set back, which gives a negative difference. Returning
    // before the exchange leaves the pending additions for a later observation.
    if (elapsed_ms <= 0) {
        return 0.0;
    }
    const auto pending = pending_.exchange(0, std::memory_order_relaxed);
    last_observation_ = now;
    return static_cast<double>(pending) / static_cast<double>(elapsed_ms) * 1000.0;
}

gauge_impl<double>::gauge_impl(std::unique_ptr<meter::registration> instrument, std::function<double()> value)
    : instrument_(std::move(instrument))
    , value_(std::move(value))
{
}

} // namespace impl

template <>
std::shared_ptr<counter<unsigned long>>
make_counter<unsigned long>(const std::string& name, const std::string& description, const std::string& unit)
{
    // Read once, so the counter and its gauge come from the same meter even if another is
    // installed in between.
    const auto m = current_meter();
    auto made = std::make_shared<impl::counter_impl<unsigned long>>(
        m ? m->make_counter(name + ".total", description, unit) : nullptr,
        impl::counter_impl<unsigned long>::clock::now());
    // Owning the counter here keeps it alive while the gauge exists, even after the caller has
    // dropped its pointer.
    std::function<double()> rate = [made] {
        return made->observe_rate(impl::counter_impl<unsigned long>::clock::now());
    };
    // The meter gets a copy of the callback and the gauge keeps the other. Both observe the same
    // counter, so a call to value() also starts a new interval for the meter's next sample.
    auto registration = m ? m->make_gauge(name + ".rate", description + " (rate)", unit + "/s", rate) : nullptr;
    auto gauge = std::make_shared<impl::gauge_impl<double>>(std::move(registration), std::move(rate));
    std::shared_ptr<impl::gauge_impl<double>> replaced;
    {
        auto& map = rate_gauges();
        std::lock_guard guard(map.mutex);
        auto& slot = map.gauges[name + ".rate"];
        // A counter handed out earlier under this name still counts for its holders; only its
        // gauge leaves the map.
        replaced = std::exchange(slot, std::move(gauge));
    }
    // The replaced gauge unregisters outside the lock.
    return made;
}

} // namespace telemetry
