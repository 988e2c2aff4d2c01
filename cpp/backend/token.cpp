#include "backend/token.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fork_safe_mutex.hpp"

namespace backend {

namespace {

// Opens of platform datasets read the token under this lock, so a fork may
// catch another thread holding it.
struct provider_list {
    base::fork_safe_mutex mutex;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, token_provider>> providers;
};

provider_list& providers()
{
    static provider_list list;
    return list;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const providers_made_at_load = &providers();

} // namespace

std::uint64_t add_token_provider(token_provider provider)
{
    auto& list = providers();
    std::lock_guard lock(list.mutex);
    const auto id = list.next_id++;
    list.providers.emplace_back(id, std::move(provider));
    return id;
}

void remove_token_provider(std::uint64_t id)
{
    std::vector<std::pair<std::uint64_t, token_provider>> removed;
    auto& list = providers();
    std::lock_guard lock(list.mutex);
    std::erase_if(list.providers, [&](auto& entry) {
        if (entry.first != id) {
            return false;
        }
        removed.push_back(std::move(entry));
        return true;
    });
}

std::string current_token()
{
    std::vector<token_provider> snapshot;
    {
        auto& list = providers();
        std::lock_guard lock(list.mutex);
        for (const auto& [id, provider] : list.providers) {
            snapshot.push_back(provider);
        }
    }
    // Asked outside the lock: a source may itself read the token.
    for (const auto& provider : snapshot) {
        if (provider) {
            if (auto token = provider(); !token.empty()) {
                return token;
            }
        }
    }
    const char* env = std::getenv("TALLOWMERE_TOKEN");
    return env == nullptr ? std::string() : std::string(env);
}

} // namespace backend
