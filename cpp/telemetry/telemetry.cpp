#include "telemetry/telemetry.hpp"

#include <utility>

namespace telemetry {

std::string service_name_of(const options& o)
{
    return o.service_name.empty() ? std::string("morvenic") : o.service_name;
}

void init(const options&) {}

void shutdown() {}

bool is_running() noexcept
{
    return false;
}

endpoint_provider& endpoint_provider::instance()
{
    static endpoint_provider settings;
    return settings;
}

std::string endpoint_provider::endpoint() const
{
    std::lock_guard lock(mutex_);
    return endpoint_;
}

void endpoint_provider::set_endpoint(std::string value)
{
    if (!value.empty() && value.back() != '/') {
        value.push_back('/');
    }
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(value);
}

std::string endpoint_provider::api_key() const
{
    std::lock_guard lock(mutex_);
    return api_key_;
}

void endpoint_provider::set_api_key(std::string value)
{
    std::lock_guard lock(mutex_);
    api_key_ = std::move(value);
}

} // namespace telemetry
