#pragma once

#include <any>
#include <memory>
#include <utility>

#include "async/promise.hpp"
#include "storage/dispatch/provider_base.hpp"

namespace storage {

// A cloud reader or writer over its core (location, settings, client state
// and refresh bookkeeping). The members that only pass on to the core are
// written here once: the settings it was connected with, the credential
// check and the fork steps, which are the core's own functions
// `EnsureFresh`, `PrepareFork` and `AfterFork`. `Interface` is `reader` or
// `writer`; the provider keeps `url` and its operations.
template <typename Interface, typename Core, async::promise<void> (*EnsureFresh)(const std::shared_ptr<Core>&),
          void (*PrepareFork)(Core&) noexcept, void (*AfterFork)(Core&, bool) noexcept>
class core_provider : public Interface {
public:
    // The credentials the core was connected with.
    settings_map options() const override
    {
        return core_->state->read(
            [](const auto& f) { return settings_map(f.credentials.begin(), f.credentials.end()); });
    }
    async::promise<void> ensure_fresh_credentials() override { return EnsureFresh(core_); }
    std::any prepare() override
    {
        PrepareFork(*core_);
        return {};
    }
    void parent(std::any) override { AfterFork(*core_, false); }
    void child(std::any) override { AfterFork(*core_, true); }

protected:
    explicit core_provider(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    std::shared_ptr<Core> core_;
};

} // namespace storage
