#pragma once

#include <memory>

#include "otlp/metric_pipeline.hpp"
#include "telemetry/metrics.hpp"

namespace telemetry::impl {

// The meter telemetry installs while it runs: counters become delta sums
// and gauges observed gauges of the metric pipeline, exported by its
// periodic reader. Instruments outlive a shutdown harmlessly: what they
// record afterwards is never exported.
class otlp_meter final : public meter {
public:
    explicit otlp_meter(std::shared_ptr<otlp::metric_pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

    std::unique_ptr<counter_instrument> make_counter(const std::string& name, const std::string& description,
                                                     const std::string& unit) override;
    std::unique_ptr<registration> make_gauge(const std::string& name, const std::string& description,
                                             const std::string& unit, std::function<double()> observe) override;

private:
    std::shared_ptr<otlp::metric_pipeline> pipeline_;
};

} // namespace telemetry::impl
