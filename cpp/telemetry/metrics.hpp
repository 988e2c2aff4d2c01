#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Metrics: monotonic counters, each with a gauge beside it that reports how
// fast the counter grew since the gauge was last observed. Instruments come
// from the process's meter; while none is installed (telemetry off, the
// default) they are no-ops and nothing leaves the process, yet every
// counter still counts and its gauge still computes.
namespace telemetry {

using attributes = std::map<std::string, std::string>;

// What makes and observes instruments: an exporter, or a test's recorder.
// Its calls may come from any thread.
class meter {
public:
    // Receives every addition of one counter.
    class counter_instrument {
    public:
        virtual ~counter_instrument();
        virtual void add(std::uint64_t value, const attributes& attributes) = 0;
    };
    // Keeps a gauge's callback registered until destroyed.
    class registration {
    public:
        virtual ~registration();
    };

    virtual ~meter();
    virtual std::unique_ptr<counter_instrument> make_counter(const std::string& name, const std::string& description,
                                                             const std::string& unit) = 0;
    // `observe` is called on the meter's own thread whenever it samples the
    // gauge, until the registration is destroyed.
    virtual std::unique_ptr<registration> make_gauge(const std::string& name, const std::string& description,
                                                     const std::string& unit, std::function<double()> observe) = 0;
};

// Installs the process's meter (null removes it). Instruments made before
// keep the meter they were made with.
void set_meter(std::shared_ptr<meter> m);
std::shared_ptr<meter> current_meter();

// Base of every instrument.
class metric_holder {
public:
    virtual ~metric_holder();
};

template <typename T>
class counter;

// A monotonic count, safe to add to from any thread.
template <>
class counter<unsigned long> : public metric_holder {
public:
    virtual void add(unsigned long value) = 0;
    // With empty attributes, as add(value).
    virtual void add(unsigned long value, const attributes& attributes) = 0;
};

template <typename T>
class gauge;

template <>
class gauge<double> : public metric_holder {};

namespace impl {

template <typename T>
class counter_impl;

template <>
class counter_impl<unsigned long> final : public counter<unsigned long> {
public:
    using clock = std::chrono::system_clock;

    // A null instrument counts without exporting.
    counter_impl(std::unique_ptr<meter::counter_instrument> instrument, clock::time_point start);

    void add(unsigned long value) override;
    void add(unsigned long value, const attributes& attributes) override;

    // Additions per second since the previous observation (whole elapsed
    // milliseconds), and a new interval from `now`. Less than a millisecond
    // after the previous observation it reports 0.0 and keeps the interval
    // open, so the additions are reported by the next observation. Reading
    // and resetting is one step: an addition lands in exactly one interval.
    double observe_rate(clock::time_point now);

private:
    std::unique_ptr<meter::counter_instrument> instrument_;
    std::atomic<std::uint64_t> pending_{0};
    std::mutex observe_mutex_;
    clock::time_point last_observation_;
};

template <typename T>
class gauge_impl;

template <>
class gauge_impl<double> final : public gauge<double> {
public:
    gauge_impl(std::unique_ptr<meter::registration> instrument, std::function<double()> value);

    double value() const { return value_(); }

private:
    std::unique_ptr<meter::registration> instrument_;
    std::function<double()> value_;
};

} // namespace impl

// Makes the counter `name` + ".total" and its rate gauge `name` + ".rate"
// (description + " (rate)", unit + "/s"). The gauge is kept for the life of
// the process and keeps the counter counting; a later counter of the same
// name replaces it.
template <typename T>
std::shared_ptr<counter<T>> make_counter(const std::string& name, const std::string& description,
                                         const std::string& unit);

template <>
std::shared_ptr<counter<unsigned long>>
make_counter<unsigned long>(const std::string& name, const std::string& description, const std::string& unit);

} // namespace telemetry
