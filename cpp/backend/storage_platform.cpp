#include "backend/storage_platform.hpp"

#include <exception>
#include <utility>

#include "backend/backend.hpp"
#include "backend/token.hpp"

namespace backend {

namespace {

// Storage reads the answers as immutable documents.
async::promise<icm::const_json> as_const(async::promise<icm::json> answer)
{
    return std::move(answer).then([](icm::json&& j) { return icm::const_json::parse(j.dump()); },
                                  async::continuation_target::any_thread());
}

template <typename Request>
async::promise<icm::const_json> with_client(Request request)
{
    try {
        return as_const(request(*current_or_new_client()));
    } catch (...) {
        return async::make_error_promise<icm::const_json>(std::current_exception());
    }
}

} // namespace

std::shared_ptr<client> current_or_new_client()
{
    auto& holder = endpoint_holder();
    if (auto current = holder.current_client()) {
        return current;
    }
    holder.set_endpoint(holder.endpoint().empty() ? default_platform_endpoint() : holder.endpoint());
    return holder.current_client();
}

async::promise<icm::const_json> storage_platform::get_storage_credentials(const std::string& org_id,
                                                                          const std::string& creds_key,
                                                                          const std::string& token, int attempts,
                                                                          const std::string& org_override)
{
    return with_client(
        [&](const client& c) { return c.get_storage_credentials(org_id, creds_key, token, attempts, org_override); });
}

async::promise<icm::const_json> storage_platform::get_dataset_credentials(const std::string& org_id,
                                                                          const std::string& ds_name,
                                                                          const std::string& token,
                                                                          const std::string& mode,
                                                                          const std::string& org_override)
{
    return with_client(
        [&](const client& c) { return c.get_dataset_credentials(org_id, ds_name, token, mode, org_override); });
}

std::string storage_platform::provided_token()
{
    return current_token();
}

void install_storage_platform()
{
    storage::set_platform_client(std::make_shared<storage_platform>());
}

} // namespace backend
