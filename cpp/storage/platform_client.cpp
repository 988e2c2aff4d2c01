/*
 * Holds the process's current platform client in one slot guarded by a mutex, and finds the token
 * to use with it. The client is handed out as a shared_ptr, so a caller can go on using it after
 * another has been set.
 */
#include "storage/platform_client.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "storage/exceptions.hpp"

namespace backend {

} // namespace backend

namespace storage {

namespace {

struct client_slot {
    std::mutex mutex;
    std::shared_ptr<platform_client> client;
};

client_slot& slot()
{
    static client_slot instance;
    return instance;
}

} // namespace

platform_client::~platform_client() = default;

void set_platform_client(std::shared_ptr<platform_client> client)
{
    auto& s = slot();
    // Declared before the lock so that it is destroyed after it: the old client's destructor then
    // runs with the slot unlocked.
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
        // Asked outside the lock, so a slow provided_token does not block the slot. An empty token
        // falls through to the environment variable.
        if (auto token = client->provided_token(); !token.empty()) {
            return token;
        }
    }
    const char* env = std::getenv("TALLOWMERE_TOKEN");
    return env == nullptr ? std::string() : std::string(env);
}

} // namespace storage
