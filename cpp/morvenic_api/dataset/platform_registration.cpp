#include "morvenic_api/dataset/platform_registration.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "backend/check_response.hpp"
#include "backend/errors.hpp"
#include "http/request.hpp"

namespace morvenic_api {

async::promise<void> register_dataset_on_platform(std::shared_ptr<backend::client> client, const std::string& org,
                                                  const std::string& name, const std::string& token)
{
    try {
        if (!client) {
            throw backend::exception("No platform client is set up.");
        }
        const auto credential = client->resolve_token(token);
        const auto body = icm::json::object({
            {"public", false},
            {"rewrite", true},
            {"tag", fmt::format("{}/{}", org, name)},
        });
        auto headers = client->platform_headers(credential, true);
        auto sent = client->post(dataset_create_path, body, std::move(headers));
        return std::move(sent).then(
            [client, org, name](http::response answer) {
                // A platform without the creation request answers 404: the
                // dataset needs no registration there.
                if (answer.status == 404) {
                    return;
                }
                (void)backend::check_response(answer, org, name);
            },
            async::continuation_target::any_thread());
    } catch (...) {
        return async::make_error_promise<void>(std::current_exception());
    }
}

} // namespace morvenic_api
