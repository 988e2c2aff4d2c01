#include "backend/backend.hpp"

#include <cstdlib>
#include <utility>

namespace backend {

std::string default_platform_endpoint()
{
    const char* configured = std::getenv("MORVENIC_PLATFORM_ENDPOINT");
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return std::string(built_in_platform_endpoint);
}

backend& backend::instance()
{
    static backend holder;
    return holder;
}

void backend::set_endpoint(std::string endpoint)
{
    // The previous client is let go after the lock, its last owner may be here.
    std::shared_ptr<client> previous;
    // One lock around both steps, so that concurrent calls leave the client
    // of the endpoint that is stored. Making a client does no I/O.
    std::lock_guard lock(mutex_);
    endpoint_ = endpoint;
    previous = std::exchange(client_, client::create(std::move(endpoint)));
}

std::string backend::endpoint() const
{
    std::lock_guard lock(mutex_);
    return endpoint_;
}

std::shared_ptr<client> backend::current_client() const
{
    std::lock_guard lock(mutex_);
    return client_;
}

void backend::release_client()
{
    std::shared_ptr<client> previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(client_, nullptr);
}

backend& endpoint_holder()
{
    return backend::instance();
}

namespace {

// Made while the library loads, so that its lock is older than the module's
// fork handler, which releases the client before a fork while it is free.
[[maybe_unused]] auto* const holder_made_at_load = &endpoint_holder();

} // namespace

} // namespace backend
