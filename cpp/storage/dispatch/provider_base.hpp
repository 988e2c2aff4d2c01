#pragma once

#include <map>
#include <string>

#include "async/promise.hpp"
#include "base/atfork_handler.hpp"

namespace storage {

// Settings of a provider: credentials, token, parameters.
using settings_map = std::map<std::string, std::string>;

// The part shared by readers and writers. The pair (`url`, `options`) is a
// provider's location: enough to open an equal provider again.
class provider_base : public base::atfork_handler {
public:
    ~provider_base() override;

    virtual settings_map options() const = 0;
    virtual std::string url() const = 0;
    // Providers with expiring credentials refresh them here.
    virtual async::promise<void> ensure_fresh_credentials() = 0;
};

} // namespace storage
