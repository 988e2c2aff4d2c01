/*
 * Lets a test read back what code under test counted and gauged through the telemetry interface.
 * The meter and the instruments it hands out share one state block, whose single mutex guards both
 * maps. Counters and gauge registrations find their record by name at each use, and lookups by the
 * test return copies, so a result does not change as counting goes on.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "telemetry/metrics.hpp"

namespace test_support {

// A meter that records what instruments are made, sums every counter and
// observes gauges on request. Safe to use from any thread.
class test_meter final : public telemetry::meter {
public:
    struct counter_record {
        std::string description;
        std::string unit;
        std::uint64_t total = 0;
        telemetry::attributes last_attributes;
    };
    struct gauge_record {
        std::string description;
        std::string unit;
        // Keyed by registration id; ids only grow, so the last key is the newest registration.
        std::map<int, std::function<double()>> callbacks;
    };

    std::unique_ptr<counter_instrument> make_counter(const std::string& name, const std::string& description,
                                                     const std::string& unit) override
    {
        std::lock_guard guard(state_->mutex);
        // Making a counter again under a known name keeps its total and replaces only the
        // description and unit.
        auto& record = state_->counters[name];
        record.description = description;
        record.unit = unit;
        return std::make_unique<recording_counter>(state_, name);
    }

    std::unique_ptr<registration> make_gauge(const std::string& name, const std::string& description,
                                             const std::string& unit, std::function<double()> observe) override
    {
        std::lock_guard guard(state_->mutex);
        auto& record = state_->gauges[name];
        record.description = description;
        record.unit = unit;
        // Ids run across all gauges and are not reused, so ending one registration cannot erase
        // another's callback.
        const int id = state_->next_id++;
        record.callbacks.emplace(id, std::move(observe));
        return std::make_unique<gauge_registration>(state_, name, id);
    }

    std::optional<counter_record> counter(const std::string& name) const
    {
        std::lock_guard guard(state_->mutex);
        auto it = state_->counters.find(name);
        // Empty means no counter of that name was made; one made but never added to comes back
        // with total 0.
        return it == state_->counters.end() ? std::nullopt : std::optional(it->second);
    }

    // The gauge's description, unit and number of live registrations.
    std::optional<gauge_record> gauge(const std::string& name) const
    {
        std::lock_guard guard(state_->mutex);
        auto it = state_->gauges.find(name);
        return it == state_->gauges.end() ? std::nullopt : std::optional(it->second);
    }

    // Observes the newest live registration of the gauge, outside the lock.
    std::optional<double> observe(const std::string& name) const
    {
        std::function<double()> callback;
        {
            std::lock_guard guard(state_->mutex);
            auto it = state_->gauges.find(name);
            if (it == state_->gauges.end() || it->second.callbacks.empty()) {
                return std::nullopt;
            }
            // The callback is copied so that it can run after the lock is released: the mutex is
            // not recursive, and a callback that used this meter would otherwise deadlock. With
            // ids 0 and 2 live, 2 is taken; once that registration ends, 0 is.
            callback = std::prev(it->second.callbacks.end())->second;
        }
        return callback();
    }

private:
    // Held by shared pointer, so an instrument that outlives the meter still has a valid state to
    // write to.
    struct state {
        std::mutex mutex;
        std::map<std::string, counter_record> counters;
        std::map<std::string, gauge_record> gauges;
        int next_id = 0;
    };

    class recording_counter final : public counter_instrument {
    public:
        recording_counter(std::shared_ptr<state> s, std::string name) : state_(std::move(s)), name_(std::move(name)) {}
        void add(std::uint64_t value, const telemetry::attributes& attributes) override
        {
            std::lock_guard guard(state_->mutex);
            auto& record = state_->counters[name_];
            // Counters of the same name add to one total: 3 through one and 4 through another give
            // 7. The attributes do not split it; only the latest set is kept.
            record.total += value;
            record.last_attributes = attributes;
        }

    private:
        std::shared_ptr<state> state_;
        std::string name_;
    };

    class gauge_registration final : public registration {
    public:
        gauge_registration(std::shared_ptr<state> s, std::string name, int id)
            : state_(std::move(s))
            , name_(std::move(name))
            , id_(id)
        {
        }
        ~gauge_registration() override
        {
            std::lock_guard guard(state_->mutex);
            // Only the callback goes; the gauge's record stays, with its description and unit,
            // even when no registration is left.
            state_->gauges[name_].callbacks.erase(id_);
        }

    private:
        std::shared_ptr<state> state_;
        std::string name_;
        int id_;
    };

    std::shared_ptr<state> state_ = std::make_shared<state>();
};

// Installs a fresh test meter for the scope and removes it after.
class scoped_test_meter {
public:
    scoped_test_meter() : meter_(std::make_shared<test_meter>()) { telemetry::set_meter(meter_); }
    // Sets null, not the meter installed before, so these scopes must not be nested.
    ~scoped_test_meter() { telemetry::set_meter(nullptr); }
    scoped_test_meter(const scoped_test_meter&) = delete;
    scoped_test_meter& operator=(const scoped_test_meter&) = delete;

    test_meter& operator*() const { return *meter_; }
    test_meter* operator->() const { return meter_.get(); }

private:
    std::shared_ptr<test_meter> meter_;
};

} // namespace test_support
