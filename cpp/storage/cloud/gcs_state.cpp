/*
 * Holds the connection state behind a GCS reader or writer and keeps it usable while requests,
 * refreshes and forks replace clients. A core starts connected through make_gcs_core, or takes a
 * copy of its parent's fields in make_gcs_subcore. gcs_ensure_fresh then hands ensure_fresh three
 * hooks that read the expiry, exchange the credentials and install the new client. Around a fork,
 * gcs_prepare_fork leaves the lock held and gcs_after_fork must follow in parent and child to
 * release it.
 */
#include "storage/cloud/gcs_state.hpp"

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "gcs_client/client.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/paths.hpp"

namespace storage {

gcs_client_slot gcs_state::client() const
{
    // The chosen slot is copied while the lock is held, so the request goes on with its copy after
    // a refresh or a fork has replaced the slot.
    return read([](const fields& f) { return f.refreshed_client.ok() ? f.refreshed_client : f.client; });
}

gcs_client_slot gcs_connect(gcs_state::fields& f, const credentials_map& credentials)
{
    // Connecting comes first: if it throws, the expiry and the build time in `f` stay as they
    // were. The caller stores the returned slot itself.
    auto c = make_gcs_connection(credentials);
    f.expiration = c.expiration;
    f.created_at = std::chrono::steady_clock::now();
    return std::move(c.client);
}

gcs_location split_gcs_root(const std::string& root)
{
    const auto normal = normalize_key(root);
    const auto slash = normal.find('/');
    gcs_location out{normal.substr(0, slash), slash == std::string::npos ? std::string() : normal.substr(slash + 1)};
    // Bucket names hold letters, digits, dots, dashes and underscores: a
    // colon or an at-sign can only be user information.
    if (out.bucket.find_first_of(":@") != std::string::npos || root.find('@') != std::string::npos) {
        // An at-sign is refused anywhere in the location, so "b/x@y" fails too, while a colon is
        // refused in the bucket part only.
        throw gcs_credentials_in_url();
    }
    if (!out.prefix.empty() && out.prefix.back() != '/') {
        out.prefix += '/';
    }
    return out;
}

std::string gcs_object_name(const gcs_location& where, const std::string& path)
{
    return normalize_key(where.prefix + "/" + path);
}

std::shared_ptr<gcs_core> make_gcs_core(const std::string& path, const credentials_map& credentials,
                                        credentials_refresher exchange, std::string mode)
{
    auto core = std::make_shared<gcs_core>();
    core->path = path;
    core->where = split_gcs_root(path);
    core->exchange = std::move(exchange);
    core->mode = std::move(mode);
    // Connected before the lock is taken, so the spin lock covers only the assignments and a throw
    // leaves no half-built core behind.
    auto connection = make_gcs_connection(credentials);
    core->state->write([&](gcs_state::fields& f) {
        f.credentials = credentials;
        f.client = std::move(connection.client);
        f.expiration = connection.expiration;
        f.created_at = std::chrono::steady_clock::now();
    });
    return core;
}

std::shared_ptr<gcs_core> make_gcs_subcore(const gcs_core& parent, const std::string& path, std::string mode)
{
    auto core = std::make_shared<gcs_core>();
    core->path = path;
    core->where = split_gcs_root(path);
    core->exchange = parent.exchange;
    core->mode = std::move(mode);
    // Copied out under the parent's lock and stored under the new core's own, so the two locks are
    // never held together.
    auto copied = parent.state->read([](const gcs_state::fields& f) { return f; });
    core->state->write([&](gcs_state::fields& f) { f = std::move(copied); });
    return core;
}

async::promise<void> gcs_ensure_fresh(const std::shared_ptr<gcs_core>& core)
{
    refresh_hooks hooks;
    const auto state = core->state;
    hooks.probe = [state] {
        return state->read([](const gcs_state::fields& f) { return std::pair(f.expiration, f.created_at); });
    };
    hooks.exchange = [state, exchange = core->exchange, mode = core->mode] {
        const auto current = state->read([](const gcs_state::fields& f) { return f.credentials; });
        return exchange(current, mode);
    };
    // The weak pointer keeps a running refresh from prolonging the core's life; once the core is
    // gone, the result is dropped.
    hooks.apply = [weak = std::weak_ptr<gcs_core>(core)](credentials_map&& map) {
        const auto alive = weak.lock();
        if (!alive) {
            return;
        }
        // The connection step reads files at most (a key, default
        // credentials), never the network, so it may run under the lock.
        auto connection = make_gcs_connection(map);
        alive->state->write([&](gcs_state::fields& f) {
            f.credentials = std::move(map);
            // The previous refreshed client moves down as the fallback. Starting with A, a refresh
            // to B gives A and B, and the next one to C gives B and C.
            if (f.refreshed_client.ok()) {
                f.client = std::move(f.refreshed_client);
            }
            f.refreshed_client = std::move(connection.client);
            f.expiration = connection.expiration;
            f.created_at = std::chrono::steady_clock::now();
        });
    };
    hooks.logger = base::logger_names::storage_google;
    return ensure_fresh(core->control, hooks);
}

void gcs_prepare_fork(gcs_core& core) noexcept
{
    core.state->lock_for_fork();
    core.state->fields_while_forking().client = cancelled_gcs_slot();
}

void gcs_after_fork(gcs_core& core, bool child) noexcept
{
    if (child) {
        // The child inherits the lock in its held state, so it is reset and taken again; both
        // sides then reach the unlock at the end as holders.
        core.state->reset_lock_in_child();
        core.control->abandon();
        core.state->lock_for_fork();
    }
    auto& f = core.state->fields_while_forking();
    if (child) {
        // Without this, `client` would go on preferring a client built before the fork over the
        // one rebuilt below.
        f.refreshed_client = empty_gcs_slot();
    }
    try {
        f.client = gcs_connect(f, f.credentials);
    } catch (...) {
        // These credentials built a client before the fork; a failure now can
        // only come from the environment, and the next request reports it.
        f.client =
            gcs_client::status{gcs_client::status_code::unavailable, "the client could not be rebuilt after a fork"};
        base::log_warning(base::logger_names::storage_google, "could not rebuild the GCS client after a fork");
    }
    core.state->unlock_after_fork();
}

} // namespace storage
