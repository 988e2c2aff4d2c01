#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "async/retryable_promise.hpp"
#include "backend/check_response.hpp"
#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "base/terms_agreement.hpp"
#include "http/url_encode.hpp"

namespace backend {

namespace {

constexpr std::int32_t storage_lookup_attempts = 5;

http::header_map with_org_id(const std::string& org_id)
{
    http::header_map extra;
    if (!org_id.empty()) {
        extra.emplace("X-Tallowmere-Org-Id", org_id);
    }
    return extra;
}

} // namespace

async::promise<icm::json> client::get_json(std::string_view api_path, const std::string& token,
                                           const http::header_map& extra) const
{
    try {
        auto headers = platform_headers(resolve_token(token), false);
        for (const auto& [name, value] : extra) {
            headers.emplace(name, value);
        }
        return get(api_path, std::move(headers))
            .then([](http::response&& r) { return check_response(r); }, async::continuation_target::any_thread());
    } catch (...) {
        return async::make_error_promise<icm::json>(std::current_exception());
    }
}

async::promise<icm::json> client::get_dataset_credentials(const std::string& org, std::string ds_name,
                                                          const std::string& token, const std::string& mode,
                                                          const std::string& org_id) const
{
    return dataset_credentials(org, std::move(ds_name), token, mode, org_id, true);
}

async::promise<icm::json> client::dataset_credentials(const std::string& org, std::string ds_name,
                                                      const std::string& token, const std::string& mode,
                                                      const std::string& org_id, bool may_agree) const
{
    try {
        std::string query = "creds?no_cache=True";
        if (!mode.empty()) {
            query += "&mode=" + mode;
        }
        if (!ds_name.empty() && ds_name.back() == '/') {
            ds_name.pop_back();
        }
        auto path = fmt::format("/api/org/{}/ds/{}/{}", org, ds_name, query);
        std::string header_org = org_id;
        if (header_org.empty()) {
            if (const char* env = std::getenv("TALLOWMERE_ORG_ID"); env != nullptr) {
                header_org = env;
            }
        }
        auto headers = platform_headers(resolve_token(token), false);
        for (auto& [name, value] : with_org_id(header_org)) {
            headers.emplace(name, value);
        }
        return get(path, std::move(headers))
            .then(
                [self = shared_from_this(), path, org, ds_name, token, mode,
                 may_agree](http::response&& r) -> async::promise<icm::json> {
                    base::log_debug(base::logger_names::client, "attempt: {} for {}", "0", path);
                    if (auto terms = terms_to_agree(r)) {
                        if (!may_agree) {
                            throw agreement_failed_error(fmt::format(
                                "The platform still asks for the terms of the dataset {}/{} to be agreed to after "
                                "the agreement was taken.",
                                org, ds_name));
                        }
                        return self->agree_then_ask_again(org, ds_name, token, mode, std::move(*terms));
                    }
                    return async::make_fulfilled_promise(check_response(r, org, ds_name));
                },
                async::continuation_target::any_thread());
    } catch (...) {
        return async::make_error_promise<icm::json>(std::current_exception());
    }
}

async::promise<icm::json> client::agree_then_ask_again(const std::string& org, const std::string& ds_name,
                                                       const std::string& token, const std::string& mode,
                                                       std::vector<std::string> terms) const
{
    // A copy: clearing the slot meanwhile (a shutdown) cannot destroy a
    // callback that runs.
    const auto agree = base::current_terms_agreement_callback();
    if (!agree) {
        throw agreement_error(fmt::format("The owner of the dataset {}/{} requires that you agree to their terms, "
                                          "and this process has no way to ask you.",
                                          org, ds_name));
    }
    if (!agree(org, ds_name, terms)) {
        throw agreement_not_accepted_error(std::move(terms), org, ds_name);
    }
    auto headers = platform_headers(resolve_token(token), false);
    const auto path =
        fmt::format("/api/organization/{}/dataset/{}/agree", http::url_encode(org), http::url_encode(ds_name));
    return send(http::method::post, path, std::move(headers), {})
        .then(
            [self = shared_from_this(), org, ds_name, token, mode](http::response&& r) {
                if (r.status < 200 || r.status >= 300) {
                    const auto text = response_text(r);
                    base::log_error(base::logger_names::client, "Agreement to the terms of {}/{} refused: {}", org,
                                    ds_name, text);
                    throw agreement_failed_error(fmt::format(
                        "Agreeing to the terms of the dataset {}/{} failed: the platform answered with status {}: {}",
                        org, ds_name, r.status, text));
                }
                return self->dataset_credentials(org, ds_name, token, mode, {}, false);
            },
            async::continuation_target::any_thread());
}

async::promise<icm::json> client::get_storage_credentials(const std::string& org, const std::string& creds_key,
                                                          const std::string& token, std::int32_t attempts,
                                                          const std::string& org_id) const
{
    // Both are percent-encoded: a key holding "&", "#", "?" or blanks stays one
    // query value, and an organisation cannot change the path.
    auto path = fmt::format("/api/org/{}/storage/name?query={}", http::url_encode(org), http::url_encode(creds_key));
    auto extra = with_org_id(org_id);
    // Each attempt resolves the credential before it sends anything.
    auto attempt = [self = shared_from_this(), path = std::move(path), token, extra = std::move(extra)] {
        return self->get_json(path, token, extra);
    };
    if (attempts == 1) {
        return attempt();
    }
    async::retry_policy policy;
    policy.max_attempts = storage_lookup_attempts;
    policy.is_retryable = [](const std::exception_ptr&) { return true; };
    return async::make_retryable_promise(std::move(attempt), std::move(policy));
}

} // namespace backend
