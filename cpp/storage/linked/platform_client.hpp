#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "base/exception.hpp"
#include "icm/json_wrapper/const_json.hpp"

namespace backend {

// Base of the platform client's errors.
BASE_EXCEPTION_CLASS(exception, base::exception);

BASE_EXCEPTION_TEXT(incorrect_vek_path_error, exception, "Morvenic path should be in format 'tw://{org}/{ds}'");

} // namespace backend

namespace storage {

// What storage asks of the maker's platform: storage credentials, and the
// token in use. The platform client implements it and installs itself with
// `set_platform_client`; storage never talks to the network on its own.
class platform_client {
public:
    virtual ~platform_client();

    // The storage credentials registered under a credentials key. `attempts`
    // 1 asks for a single attempt; any other value lets the client retry.
    virtual async::promise<icm::const_json> get_storage_credentials(const std::string& org_id,
                                                                    const std::string& creds_key,
                                                                    const std::string& token, int attempts,
                                                                    const std::string& org_override) = 0;
    // The storage location ("path", "repo_type", "creds", "mode") and fresh
    // credentials of a dataset; an empty mode sends none.
    virtual async::promise<icm::const_json> get_dataset_credentials(const std::string& org_id,
                                                                    const std::string& ds_name,
                                                                    const std::string& token, const std::string& mode,
                                                                    const std::string& org_override) = 0;
    // The token of the registered token providers; empty when none has one.
    virtual std::string provided_token() = 0;
};

// Replaces the process-wide client (an empty pointer removes it).
void set_platform_client(std::shared_ptr<platform_client> client);
// The installed client; throws `client::exception` when there is none.
std::shared_ptr<platform_client> current_platform_client();

// The platform token: the installed client's provided token when not empty,
// else TALLOWMERE_TOKEN, else "".
std::string current_platform_token();

} // namespace storage
