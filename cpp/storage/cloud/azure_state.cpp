#include "storage/cloud/azure_state.hpp"

#include "azure_blob/client.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/dispatch/paths.hpp"

namespace storage {

azure_state::snapshot_type azure_state::snapshot() const
{
    return read([](const fields& f) {
        return snapshot_type{f.refreshed_client ? f.refreshed_client : f.client, f.settings};
    });
}

std::shared_ptr<const azure_blob::client> azure_connect(azure_state::fields& f, const std::string& path,
                                                        const credentials_map& credentials)
{
    const credentials_map copy = credentials;
    f.settings = parse_azure_settings(path, copy);
    f.created_at = std::chrono::steady_clock::now();
    return make_azure_service_client(f.settings);
}

std::shared_ptr<azure_core> make_azure_core(const std::string& path, const credentials_map& credentials,
                                            credentials_refresher exchange, std::string mode)
{
    auto core = std::make_shared<azure_core>();
    core->path = path;
    core->exchange = std::move(exchange);
    core->mode = std::move(mode);
    core->state->write([&](azure_state::fields& f) {
        f.credentials = credentials;
        f.client = azure_connect(f, path, credentials);
    });
    return core;
}

std::shared_ptr<azure_core> make_azure_subcore(const azure_core& parent, const std::string& sub, std::string mode)
{
    auto core = std::make_shared<azure_core>();
    core->path = collapse_double_slashes(parent.path + "/" + sub);
    core->exchange = parent.exchange;
    core->mode = std::move(mode);
    auto copied = parent.state->read([](const azure_state::fields& f) { return f; });
    copied.settings = parse_azure_settings(core->path, copied.credentials);
    core->state->write([&](azure_state::fields& f) { f = std::move(copied); });
    return core;
}

async::promise<void> azure_ensure_fresh(const std::shared_ptr<azure_core>& core)
{
    refresh_hooks hooks;
    const auto state = core->state;
    hooks.probe = [state] {
        return state->read([](const azure_state::fields& f) { return std::pair(f.settings.expiration, f.created_at); });
    };
    hooks.exchange = [state, exchange = core->exchange, mode = core->mode] {
        const auto current = state->read([](const azure_state::fields& f) { return f.credentials; });
        return exchange(current, mode);
    };
    hooks.apply = [weak = std::weak_ptr<azure_core>(core)](credentials_map&& map) {
        const auto alive = weak.lock();
        if (!alive) {
            return;
        }
        alive->state->write([&](azure_state::fields& f) {
            f.credentials = std::move(map);
            if (f.refreshed_client) {
                f.client = std::move(f.refreshed_client);
            }
            f.refreshed_client = azure_connect(f, alive->path, f.credentials);
        });
    };
    hooks.logger = base::logger_names::storage_azure;
    return ensure_fresh(core->control, hooks);
}

void azure_prepare_fork(azure_core& core) noexcept
{
    core.state->lock_for_fork();
    core.state->fields_while_forking().client.reset();
}

void azure_after_fork(azure_core& core, bool child) noexcept
{
    if (child) {
        core.state->reset_lock_in_child();
        core.control->abandon();
        core.state->lock_for_fork();
    }
    auto& f = core.state->fields_while_forking();
    if (child) {
        f.refreshed_client.reset();
    }
    try {
        f.client = azure_connect(f, core.path, f.credentials);
    } catch (...) {
        // The settings built this client before the fork; a failure now can
        // only come from the environment, and the next operation reports it.
        base::log_warning(base::logger_names::storage_azure, "could not rebuild the Azure client after a fork");
    }
    core.state->unlock_after_fork();
}

} // namespace storage
