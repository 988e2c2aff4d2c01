#include "storage/linked/platform_client.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/fork_safe_mutex.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace backend {

} // namespace backend

namespace storage {

namespace {

// Opens of platform datasets take the client under this lock, so a fork may
// catch another thread holding it.
struct client_slot {
    base::fork_safe_mutex mutex;
    std::shared_ptr<platform_client> client;
};

client_slot& slot()
{
    // Never destroyed: datasets may be opened on worker threads during exit.
    static auto* const instance = new client_slot;
    return *instance;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const client_slot_made_at_load = &slot();

} // namespace

platform_client::~platform_client() = default;

void set_platform_client(std::shared_ptr<platform_client> client)
{
    auto& s = slot();
    std::shared_ptr<platform_client> previous;
    std::lock_guard lock(s.mutex);
    previous = std::exchange(s.client, std::move(client));
}

std::shared_ptr<platform_client> current_platform_client()
{
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.client) {
        throw client::exception("Platform datasets are not supported: no platform client is set up.");
    }
    return s.client;
}

std::string current_platform_token()
{
    std::shared_ptr<platform_client> client;
    {
        auto& s = slot();
        std::lock_guard lock(s.mutex);
        client = s.client;
    }
    if (client) {
        if (auto token = client->provided_token(); !token.empty()) {
            return token;
        }
    }
    const char* env = std::getenv("TALLOWMERE_TOKEN");
    return env == nullptr ? std::string() : std::string(env);
}

} // namespace storage
