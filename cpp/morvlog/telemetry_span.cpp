#include "morvlog/impl/telemetry_span.hpp"

#include <mutex>

namespace morvlog::impl {

namespace {

std::mutex starter_mutex;
telemetry_span::starter installed_starter;

} // namespace

telemetry_span::telemetry_span(std::string name, attributes attrs)
{
    starter start;
    {
        std::lock_guard lock(starter_mutex);
        start = installed_starter;
    }
    if (start) {
        span_ = start(name, attrs);
    }
}

void telemetry_span::install(starter start)
{
    std::lock_guard lock(starter_mutex);
    installed_starter = std::move(start);
}

} // namespace morvlog::impl
