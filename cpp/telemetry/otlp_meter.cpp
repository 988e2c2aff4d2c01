/*
 * Adapts the metric pipeline's streams to the meter interface. Each make call creates a stream in
 * the pipeline and wraps it in an object that the caller owns; destroying that object retires the
 * stream, so its lifetime decides how long the instrument takes part.
 */
#include "telemetry/otlp_meter.hpp"

#include <utility>

namespace telemetry::impl {

namespace {

class sum_instrument final : public meter::counter_instrument {
public:
    explicit sum_instrument(std::shared_ptr<otlp::sum_stream> stream) : stream_(std::move(stream)) {}
    ~sum_instrument() override { stream_->retire(); }

    void add(std::uint64_t value, const attributes& attributes) override
    {
        // The common call without attributes skips building a list.
        if (attributes.empty()) {
            stream_->add(value, {});
            return;
        }
        // The map iterates in key order, so equal attribute sets yield the same list however they
        // were filled in.
        stream_->add(value, otlp::attribute_list(attributes.begin(), attributes.end()));
    }

private:
    std::shared_ptr<otlp::sum_stream> stream_;
};

// Has no calls of its own: the pipeline holds the observe callback, and this object only marks how
// long the gauge is wanted.
class gauge_registration final : public meter::registration {
public:
    explicit gauge_registration(std::shared_ptr<otlp::gauge_stream> stream) : stream_(std::move(stream)) {}
    ~gauge_registration() override { stream_->retire(); }

private:
    std::shared_ptr<otlp::gauge_stream> stream_;
};

} // namespace

std::unique_ptr<meter::counter_instrument>
otlp_meter::make_counter(const std::string& name, const std::string& description, const std::string& unit)
{
    return std::make_unique<sum_instrument>(pipeline_->make_sum(name, description, unit));
}

std::unique_ptr<meter::registration> otlp_meter::make_gauge(const std::string& name, const std::string& description,
                                                            const std::string& unit, std::function<double()> observe)
{
    return std::make_unique<gauge_registration>(pipeline_->make_gauge(name, description, unit, std::move(observe)));
}

} // namespace telemetry::impl
