#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "storage/cloud/credential_freshness.hpp"
#include "storage/cloud/gcs_connection.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/spin_guarded.hpp"

namespace storage {

struct gcs_state_fields {
    gcs_client_slot client = empty_gcs_slot();
    // Built by the latest applied refresh; preferred when it holds one.
    gcs_client_slot refreshed_client = empty_gcs_slot();
    std::optional<std::chrono::system_clock::time_point> expiration;
    std::chrono::steady_clock::time_point created_at{};
    credentials_map credentials;
};

// The connection state of one GCS provider: its two client slots, the
// credentials map, their expiry and the build time. Reachable only through
// `read`/`write`, which hold the one-byte spin lock; nothing done under it
// touches the network. Requests copy the client they use (see `client`), so
// a refresh or a fork may replace the slots under them.
class gcs_state : public spin_guarded<gcs_state_fields> {
public:
    // The client a request uses: the refreshed one when present, else the
    // first; a slot without a client gives its status.
    gcs_client_slot client() const;
};

// Runs the connection step on `credentials` into `f`: the new client, its
// expiry and the build time. The caller holds the lock or owns `f` alone.
gcs_client_slot gcs_connect(gcs_state::fields& f, const credentials_map& credentials);

// Bucket and object prefix of a location ("b/ds/" gives "b" and "ds/");
// a location that carries user information ("user:secret@b/...") is
// refused without repeating it.
struct gcs_location {
    std::string bucket;
    std::string prefix;
};
gcs_location split_gcs_root(const std::string& root);

// The credentials a location carries are refused with this error.
BASE_EXCEPTION_TEXT(gcs_credentials_in_url, exception,
                    "[GCS] The location carries user information before the bucket name; pass credentials in the "
                    "settings, never in the URL.");

// The object name of `path` below `where`: the prefix and the path joined
// by "/", runs of "/" folded, one leading "/" dropped. Every operation of
// the reader and the writer names objects through this one rule.
std::string gcs_object_name(const gcs_location& where, const std::string& path);

// What a reader and a writer hold: location, exchange, mode, state and
// refresh bookkeeping. The provider owns it; refresh continuations hold it
// weakly.
struct gcs_core {
    // The location without its scheme.
    std::string path;
    gcs_location where;
    credentials_refresher exchange;
    // "r" for readers, "w" for writers.
    std::string mode;
    std::shared_ptr<gcs_state> state = std::make_shared<gcs_state>();
    std::shared_ptr<refresh_control> control = std::make_shared<refresh_control>();
};

// A core for `path`, connected now; throws what the connection step throws.
std::shared_ptr<gcs_core> make_gcs_core(const std::string& path, const credentials_map& credentials,
                                        credentials_refresher exchange, std::string mode);

// A core for `path` that shares the clients, expiry and build time of
// `parent`; it refreshes on its own from then on.
std::shared_ptr<gcs_core> make_gcs_subcore(const gcs_core& parent, const std::string& path, std::string mode);

// The credential check of a GCS provider.
async::promise<void> gcs_ensure_fresh(const std::shared_ptr<gcs_core>& core);

// Fork hooks: release the client before, rebuild it after (parent and
// child); the child also drops the refreshed client and any refresh that
// was running in the parent, whose exchange cannot finish there.
void gcs_prepare_fork(gcs_core& core) noexcept;
void gcs_after_fork(gcs_core& core, bool child) noexcept;

} // namespace storage
