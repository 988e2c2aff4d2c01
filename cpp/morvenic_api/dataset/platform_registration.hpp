#pragma once

#include <memory>
#include <string>

#include "async/promise.hpp"
#include "backend/client.hpp"

namespace morvenic_api {

// The platform API path of the dataset-creation request.
inline constexpr std::string_view dataset_create_path = "/api/dataset/create";

// Makes the dataset `org`/`name` known to the platform: POST of
// {"public":false,"rewrite":true,"tag":"<org>/<name>"} to
// "/api/dataset/create" with the platform headers, the bearer credential
// resolved by `client` from `token` (an empty token sends "Bearer ").
// Returns at once; the request runs on the client's background queue. The
// promise fails with the HTTP layer's error when no answer comes and with the
// platform errors of `backend::check_response` for any answer that is not a
// success; a 404 counts as success (the platform has no such request). A
// success whose body is not JSON fails with `http::body_is_not_json`.
async::promise<void> register_dataset_on_platform(std::shared_ptr<backend::client> client, const std::string& org,
                                                  const std::string& name, const std::string& token);

} // namespace morvenic_api
