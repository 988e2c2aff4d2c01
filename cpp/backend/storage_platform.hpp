#pragma once

#include <memory>
#include <string>

#include "backend/client.hpp"
#include "storage/linked/platform_client.hpp"

namespace backend {

// Answers storage's platform requests with the process-wide client of
// `endpoint_holder`, taken at each request, so that a new endpoint (or the
// client made anew after a fork) serves the next request. Stateless; any
// thread may call it.
class storage_platform final : public storage::platform_client {
public:
    async::promise<icm::const_json> get_storage_credentials(const std::string& org_id, const std::string& creds_key,
                                                            const std::string& token, int attempts,
                                                            const std::string& org_override) override;
    async::promise<icm::const_json> get_dataset_credentials(const std::string& org_id, const std::string& ds_name,
                                                            const std::string& token, const std::string& mode,
                                                            const std::string& org_override) override;
    // `current_token`.
    std::string provided_token() override;
};

// The client of `endpoint_holder`, made for its endpoint (or the default
// endpoint when none is set) when it holds none.
std::shared_ptr<client> current_or_new_client();

// Makes the process-wide client serve storage's platform requests.
void install_storage_platform();

} // namespace backend
