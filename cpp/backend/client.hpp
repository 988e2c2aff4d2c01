#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/promise.hpp"
#include "backend/auth_provider.hpp"
#include "base/atomic_shared_ptr.hpp"
#include "http/header_map.hpp"
#include "http/request.hpp"
#include "icm/json_wrapper/json.hpp"

namespace backend {

// An endpoint cut into its origin and its path prefix.
struct endpoint_parts {
    std::string base;
    std::string path;

    friend bool operator==(const endpoint_parts&, const endpoint_parts&) = default;
};

// When the endpoint is longer than 8 characters and holds a "/" at index 8
// or later, the first such "/" starts the path; otherwise the whole endpoint
// is the base and the path is empty.
endpoint_parts split_endpoint(std::string_view endpoint);

// The value of the header "Tallowmere-Api-Version".
inline constexpr std::string_view platform_api_version = "2024-10-01";

// The client of the platform's HTTP API for one endpoint. Any number of
// threads may use one client; a new endpoint means a new client. The
// authentication provider follows TALLOWMERE_AUTH_PROVIDER, read again for
// every request: when it names another provider, the client switches to it
// (one atomic replacement). Requests never run on the calling thread: they
// are queued on the process's general background queue.
class client : public std::enable_shared_from_this<client> {
    struct private_tag {};

public:
    // The authentication provider named by TALLOWMERE_AUTH_PROVIDER.
    static std::shared_ptr<client> create(std::string endpoint);
    static std::shared_ptr<client> create(std::string endpoint, std::shared_ptr<auth_provider> provider);

    client(private_tag, std::string endpoint, std::shared_ptr<auth_provider> provider);

    const std::string& endpoint() const noexcept { return endpoint_; }
    const endpoint_parts& parts() const noexcept { return parts_; }
    // The type of the provider the client holds now.
    provider_type type() const { return provider_.load()->type(); }
    // The name of that provider.
    std::string provider_name() const { return std::string(provider_.load()->name()); }

    // The bearer credential of one request. The provider is first brought in
    // line with TALLOWMERE_AUTH_PROVIDER; then, by a fresh read of it, the
    // maker's own provider gives the caller's token unchanged, another
    // provider its credential (which may throw).
    std::string resolve_token(const std::string& token) const;

    // "X-Tallowmere-Provider-Type" (the provider TALLOWMERE_AUTH_PROVIDER
    // names now), "Authorization" ("Bearer " and the credential),
    // "Tallowmere-Api-Version" and, for a JSON body, "Content-Type"
    // "application/json".
    http::header_map platform_headers(const std::string& credential, bool json_body) const;

    // base + path + api_path; the API path must begin with "/" (so that it
    // cannot change the host).
    std::string url_for(std::string_view api_path) const;

    // Send the request with exactly the given headers; the body is the JSON
    // text of `body`. The promise fails with the HTTP layer's errors when no
    // answer comes; every status is an answer (see `check_response`).
    async::promise<http::response> post(std::string_view api_path, const icm::json& body,
                                        http::header_map headers) const;
    async::promise<http::response> get(std::string_view api_path, http::header_map headers) const;
    async::promise<http::response> del(std::string_view api_path, http::header_map headers) const;

    // GET `api_path` with the platform headers for `token` (resolved by the
    // provider) and the extra headers whose names are not among them; the
    // answer goes through `check_response`.
    async::promise<icm::json> get_json(std::string_view api_path, const std::string& token,
                                       const http::header_map& extra) const;

    // The storage location ("path", "repo_type", "creds", "mode") and fresh
    // credentials of a dataset: GET "/api/org/{org}/ds/{ds}/creds?no_cache=True"
    // (one trailing '/' of the name dropped), with "&mode={mode}" when the
    // mode is not empty, and "X-Tallowmere-Org-Id" from `org_id` or else from
    // TALLOWMERE_ORG_ID. Sent once.
    //
    // When the dataset's owner asks that its terms be agreed to first (403
    // with "code" 1), the terms are shown through the process's terms
    // agreement callback (`base::current_terms_agreement_callback`), on the
    // thread that received the answer, which waits for the user. Declined:
    // `agreement_not_accepted_error`. Accepted: POST
    // "/api/organization/{org}/dataset/{ds}/agree" (no body), and once the
    // platform took it (2xx) the credentials are asked for again, with the
    // organisation id from TALLOWMERE_ORG_ID alone. An agreement the platform
    // refuses, or terms asked for again after it, fail with
    // `agreement_failed_error`; no callback installed fails with
    // `agreement_error`.
    async::promise<icm::json> get_dataset_credentials(const std::string& org, std::string ds_name,
                                                      const std::string& token, const std::string& mode,
                                                      const std::string& org_id) const;

    // The storage registered under a credentials key: GET
    // "/api/org/{org}/storage/name?query={key}", with "X-Tallowmere-Org-Id"
    // only from `org_id`. `attempts` 1 sends it once; any other value makes
    // up to five attempts, one after the other, retrying every failure.
    async::promise<icm::json> get_storage_credentials(const std::string& org, const std::string& creds_key,
                                                      const std::string& token, std::int32_t attempts,
                                                      const std::string& org_id) const;

private:
    async::promise<icm::json> dataset_credentials(const std::string& org, std::string ds_name, const std::string& token,
                                                  const std::string& mode, const std::string& org_id,
                                                  bool may_agree) const;
    async::promise<icm::json> agree_then_ask_again(const std::string& org, const std::string& ds_name,
                                                   const std::string& token, const std::string& mode,
                                                   std::vector<std::string> terms) const;

    async::promise<http::response> send(http::method method, std::string_view api_path, http::header_map headers,
                                        std::string body) const;

    std::string endpoint_;
    endpoint_parts parts_;
    // Replaced when TALLOWMERE_AUTH_PROVIDER names another provider.
    mutable base::atomic_shared_ptr<auth_provider> provider_;
};

} // namespace backend
