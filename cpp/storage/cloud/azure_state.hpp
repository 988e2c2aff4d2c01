#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "storage/cloud/azure_settings.hpp"
#include "storage/cloud/credential_freshness.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/spin_guarded.hpp"

namespace azure_blob {
class client;
}

namespace storage {

struct azure_state_fields {
    std::shared_ptr<const azure_blob::client> client;
    // Built by the latest applied refresh; preferred when set.
    std::shared_ptr<const azure_blob::client> refreshed_client;
    azure_settings settings;
    credentials_map credentials;
    std::chrono::steady_clock::time_point created_at{};
};

// The connection state of one Azure provider: its clients, parsed settings,
// credentials map and build time. Reachable only through `read`/`write`,
// which hold the one-byte spin lock; nothing inside blocks on the network.
// Operations in flight copy what they need (see `snapshot`), so the state
// may be replaced, or outlive its provider, under them.
class azure_state : public spin_guarded<azure_state_fields> {
public:
    struct snapshot_type {
        std::shared_ptr<const azure_blob::client> client;
        azure_settings settings;
    };

    // The client (the refreshed one when present) and the settings.
    snapshot_type snapshot() const;
};

// The connect step: parses the settings of `path` and `credentials` into
// `f`, stamps `created_at` and returns a new client. The caller holds the
// state's lock or owns the state alone.
std::shared_ptr<const azure_blob::client> azure_connect(azure_state::fields& f, const std::string& path,
                                                        const credentials_map& credentials);

// What a reader and a writer share: location, exchange, mode, state and
// refresh bookkeeping. The provider owns it alone; refresh continuations
// hold it weakly.
struct azure_core {
    std::string path;
    credentials_refresher exchange;
    // "r" for readers, "w" for writers.
    std::string mode;
    std::shared_ptr<azure_state> state = std::make_shared<azure_state>();
    std::shared_ptr<refresh_control> control = std::make_shared<refresh_control>();
};

// A core for `path`, connected now; throws what the connect step throws.
std::shared_ptr<azure_core> make_azure_core(const std::string& path, const credentials_map& credentials,
                                            credentials_refresher exchange, std::string mode);

// A core for a subpath of `parent`: shares the parent's clients and build
// time, with settings parsed for the new path.
std::shared_ptr<azure_core> make_azure_subcore(const azure_core& parent, const std::string& sub, std::string mode);

// The credential check of an Azure provider.
async::promise<void> azure_ensure_fresh(const std::shared_ptr<azure_core>& core);

// Fork hooks: release the client before, rebuild it after (parent and
// child); the child also drops the refreshed client and any refresh that
// was running in the parent, whose exchange cannot finish there.
void azure_prepare_fork(azure_core& core) noexcept;
void azure_after_fork(azure_core& core, bool child) noexcept;

} // namespace storage
