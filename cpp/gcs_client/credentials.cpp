/*
 * Supplies the Authorization header for a client's requests from a fixed string or from a token
 * fetched on demand. The factory functions at the end pick a source by JSON type or by environment
 * and return it as a shared credentials object. Sources that fetch share one path: authorization()
 * looks in the cache, fetch() sends token_request(), and subclasses differ only in the request or
 * the grant they supply. Unusable configuration throws invalid_credentials while the object is
 * being built, whereas a failed fetch comes back as a status.
 */
#include "gcs_client/credentials.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "gcs_client/errors.hpp"
#include "gcs_client/jwt.hpp"
#include "http/exceptions.hpp"
#include "http/perform.hpp"
#include "http/url_encode.hpp"
#include "icm/json_wrapper/json.hpp"

namespace gcs_client {

namespace {

using clock = std::chrono::system_clock;

// Inherits forget() from the base, which returns false: there is no token to renew after a
// refusal.
class anonymous final : public credentials {
public:
    status_or<std::string> authorization() override { return std::string(); }
};

// The header is built once and never changes, so threads can read it without a lock. The inherited
// forget() returns false, since a refused token cannot be replaced here.
class fixed_token final : public credentials {
public:
    explicit fixed_token(std::string token) : header_("Bearer " + std::move(token)) {}
    status_or<std::string> authorization() override { return header_; }

private:
    std::string header_;
};

// A token fetched from a token endpoint and kept until a minute before it
// expires. The lock guards the cached token only: the fetch runs without it,
// so two threads may fetch at once, and the later answer is kept.
class fetched_token : public credentials {
public:
    explicit fetched_token(std::string token_uri, std::string ca_bundle)
        : token_uri_(std::move(token_uri))
        , ca_bundle_(std::move(ca_bundle))
    {
    }

    // The comparison is strict: with an expiry of 12:00:00 the cached header is reused at 11:58:59
    // and fetched anew from 11:59:00. A failed fetch leaves the cache as it was and returns its
    // status.
    status_or<std::string> authorization() override
    {
        {
            std::lock_guard lock(mutex_);
            if (header_ && clock::now() + std::chrono::minutes(1) < expiry_) {
                return *header_;
            }
        }
        auto fetched = fetch();
        if (!fetched.ok()) {
            return fetched.error();
        }
        std::lock_guard lock(mutex_);
        header_ = "Bearer " + fetched->first;
        expiry_ = fetched->second;
        // The returned string is copied before the lock is released, so another thread's forget()
        // cannot reset it midway.
        return *header_;
    }

    bool forget(const std::string& rejected) override
    {
        std::lock_guard lock(mutex_);
        // Only the header that was refused is dropped. If two threads had the same old token
        // refused and the first has already fetched a new one, the second one's call no longer
        // matches and the new token stays.
        if (header_ && *header_ == rejected) {
            header_.reset();
        }
        // True even when nothing was dropped, because the next authorization() call can still give
        // a different token from the refused one.
        return true;
    }

protected:
    // The request that fetches a token: a form posted to the token URI,
    // whose body is the grant.
    virtual http::request token_request() const
    {
        // Subclasses that post a form override grant() alone; metadata_server replaces this whole
        // request, since it sends a GET without a body.
        http::request r;
        r.method = http::method::post;
        r.url = token_uri_;
        r.headers["Content-Type"] = "application/x-www-form-urlencoded";
        r.ca_bundle = ca_bundle_;
        r.timeout = std::chrono::seconds(60);
        r.max_response_bytes = max_answer_bytes;
        r.body = grant();
        return r;
    }

    // The form body of the token request.
    virtual std::string grant() const { return {}; }

    const std::string& token_uri() const noexcept { return token_uri_; }

    static constexpr std::size_t max_answer_bytes = std::size_t{1} << 20;

private:
    // Runs without the lock and touches only fields set at construction. It returns the bare token
    // with its expiry; authorization() adds "Bearer " and stores both.
    status_or<std::pair<std::string, clock::time_point>> fetch() const
    {
        http::request r;
        try {
            // For a service account this signs a new assertion, which can throw. The exception
            // becomes a status here, as callers of authorization() expect failures in that form.
            r = token_request();
        } catch (const invalid_credentials& e) {
            return status{status_code::unauthenticated, e.what()};
        }
        http::response answer;
        try {
            answer = http::perform(r);
        } catch (const http::exception& e) {
            // UNAVAILABLE counts as transient in is_transient(), so a lost connection is told
            // apart from a refusal of the credentials.
            return status{status_code::unavailable, "No answer from the token endpoint " + token_uri_};
        }
        if (answer.status < 200 || answer.status >= 300) {
            auto code = code_of_http_status(answer.status);
            // A 400, 403, 412 or unlisted 4xx from the token endpoint concerns the credentials,
            // not the storage request the caller is making, so it is reported as UNAUTHENTICATED.
            // Codes such as 429 or 503 keep their meaning and stay transient.
            if (code == status_code::invalid_argument || code == status_code::failed_precondition ||
                code == status_code::permission_denied) {
                code = status_code::unauthenticated;
            }
            std::string reason;
            try {
                const auto body = icm::json::parse(answer.body);
                // Only the short "error" string is taken from the body: a 400 with "invalid_grant"
                // gives a message ending in "HTTP 400 invalid_grant". A body that cannot be read
                // as JSON just leaves the reason empty, so the HTTP status is still reported.
                if (body["error"].is_string()) {
                    reason = " " + std::string(body["error"].get_string());
                }
            } catch (const std::exception&) {
            }
            return status{code, "The token endpoint " + token_uri_ + " refused the request with HTTP " +
                                    std::to_string(answer.status) + reason};
        }
        try {
            const auto body = icm::json::parse(answer.body);
            const auto token = std::string(body["access_token"].get_string());
            // Used when the answer gives no numeric lifetime: one hour.
            std::int64_t lifetime = 3600;
            if (body["expires_in"].is_number()) {
                lifetime = body["expires_in"].get_int64();
            }
            if (token.empty()) {
                // Caught just below, so an empty token and an unreadable answer end in the same
                // status, and the message quotes nothing from the body.
                throw std::invalid_argument("empty token");
            }
            // Bounds the value before it is added to the clock, so a huge number cannot overflow
            // the time point. A lifetime of 3599 seconds is reused for 3539; one of 60 or less
            // still serves this call, but the next call fetches again.
            lifetime = std::clamp<std::int64_t>(lifetime, 0, 24 * 3600);
            return std::pair(token, clock::now() + std::chrono::seconds(lifetime));
        } catch (const std::exception&) {
            return status{status_code::unauthenticated, "The token endpoint " + token_uri_ + " gave no access token"};
        }
    }

    std::string token_uri_;
    std::string ca_bundle_;
    // Guards header_ and expiry_. The two strings above are not changed after construction and are
    // read without it.
    std::mutex mutex_;
    // The full header value, not the bare token, so that forget() can compare it with what was
    // sent. Empty before the first fetch and after a refusal.
    std::optional<std::string> header_;
    // Has a meaning only while header_ is set.
    clock::time_point expiry_{};
};

class service_account final : public fetched_token {
public:
    // The base is initialised before the members, so it gets a copy of token_uri and the later
    // move into token_uri_ still finds the text. Moving it into the base would leave the
    // assertion's audience without its value.
    service_account(std::string email, std::string key, std::string token_uri, std::string ca_bundle, std::string scope)
        : fetched_token(token_uri, std::move(ca_bundle))
        , email_(std::move(email))
        , key_(std::move(key))
        , token_uri_(std::move(token_uri))
        , scope_(std::move(scope))
    {
        // Fails now, not at the first request, when the key is unusable.
        (void)sign_rs256(key_, "probe");
    }

private:
    std::string grant() const override
    {
        // Built for each fetch, so the issue time is current and the assertion's hour starts anew.
        // The audience is the same URI the form is posted to.
        jwt_claims claims{email_, scope_, token_uri_, clock::now()};
        return "grant_type=" + http::url_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
               "&assertion=" + http::url_encode(signed_jwt(claims, key_));
    }

    std::string email_;
    std::string key_;
    std::string token_uri_;
    std::string scope_;
};

class authorized_user final : public fetched_token {
public:
    authorized_user(std::string id, std::string secret, std::string refresh, std::string token_uri,
                    std::string ca_bundle)
        : fetched_token(std::move(token_uri), std::move(ca_bundle))
        , id_(std::move(id))
        , secret_(std::move(secret))
        , refresh_(std::move(refresh))
    {
    }

private:
    std::string grant() const override
    {
        // Each value is encoded on its own; otherwise a "&", "=" or "+" inside a secret would
        // alter the form's fields.
        return "grant_type=refresh_token&client_id=" + http::url_encode(id_) +
               "&client_secret=" + http::url_encode(secret_) + "&refresh_token=" + http::url_encode(refresh_);
    }

    std::string id_;
    std::string secret_;
    std::string refresh_;
};

// The token of the compute instance's default service account, from the
// metadata server: asked for a minute before it expires, as other tokens.
// The server is plain HTTP on the instance's own network; an absent one
// fails after a few seconds instead of holding the caller.
class metadata_server final : public fetched_token {
public:
    // No CA bundle is passed, as the URL is plain HTTP.
    explicit metadata_server(const std::string& host)
        : fetched_token("http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token", {})
    {
    }

private:
    http::request token_request() const override
    {
        http::request r;
        r.method = http::method::get;
        r.url = token_uri();
        // The metadata server rejects requests without this header. Its answer has the same
        // "access_token" and "expires_in" fields as a token endpoint's, so fetch() reads it
        // unchanged.
        r.headers["Metadata-Flavor"] = "Google";
        r.connect_timeout = std::chrono::seconds(2);
        r.timeout = std::chrono::seconds(5);
        r.max_response_bytes = max_answer_bytes;
        return r;
    }
};

constexpr std::string_view default_metadata_host = "metadata.google.internal";

// GCE_METADATA_HOST when set (a host name or address, with an optional port),
// else the metadata server's well-known name. Anything else in the variable
// is refused, so that it cannot change the request's path or scheme.
std::string metadata_host()
{
    const char* named = std::getenv("GCE_METADATA_HOST");
    if (named == nullptr || *named == '\0') {
        return std::string(default_metadata_host);
    }
    const std::string_view host(named);
    // Colons and brackets are let through for ports and IPv6 literals. "localhost:8080" passes,
    // while "host/path" or "user@host" is refused because of "/" and "@".
    const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ':' || c == '[' || c == ']';
    });
    if (!plain) {
        throw invalid_credentials("GCE_METADATA_HOST is not a host name or address with an optional port");
    }
    return std::string(host);
}

icm::json parse_key_file(std::string_view text)
{
    try {
        auto j = icm::json::parse(text);
        if (j.is_object()) {
            return j;
        }
    } catch (const std::exception&) {
    }
    // Reached both by text that does not parse and by valid JSON of another kind, such as an
    // array. The message does not quote the text, which may hold a key.
    throw invalid_credentials("The credentials are not a JSON object");
}

std::string member(const icm::json& j, std::string_view name, std::string_view kind)
{
    // An empty string is treated like a missing field, so a blank key or secret is reported here
    // and not by a later fetch.
    if (!j[name].is_string() || j[name].get_string().empty()) {
        throw invalid_credentials("The " + std::string(kind) + " credentials have no \"" + std::string(name) +
                                  "\" field");
    }
    return std::string(j[name].get_string());
}

std::string token_uri_of(const icm::json& j)
{
    return j["token_uri"].is_string() && !j["token_uri"].get_string().empty() ? std::string(j["token_uri"].get_string())
                                                                              : std::string(default_token_uri);
}

std::shared_ptr<credentials> from_file_json(const icm::json& j, std::string ca_bundle, std::string_view scope)
{
    // A missing or non-string type becomes the empty string, matches neither branch and ends in
    // the error below. The scope goes to service accounts only.
    const auto type = j["type"].is_string() ? std::string(j["type"].get_string()) : std::string();
    if (type == "service_account") {
        return std::make_shared<service_account>(member(j, "client_email", "service account"),
                                                 member(j, "private_key", "service account"), token_uri_of(j),
                                                 std::move(ca_bundle), std::string(scope));
    }
    if (type == "authorized_user") {
        return std::make_shared<authorized_user>(
            member(j, "client_id", "authorized user"), member(j, "client_secret", "authorized user"),
            member(j, "refresh_token", "authorized user"), token_uri_of(j), std::move(ca_bundle));
    }
    throw invalid_credentials("Unsupported credentials type \"" + type +
                              "\"; expected \"service_account\" or \"authorized_user\"");
}

} // namespace

std::shared_ptr<credentials> anonymous_credentials()
{
    return std::make_shared<anonymous>();
}

// The expiry is left unnamed because it is not used: the token is sent until the service refuses
// it.
std::shared_ptr<credentials> access_token_credentials(std::string token, std::chrono::system_clock::time_point)
{
    return std::make_shared<fixed_token>(std::move(token));
}

std::shared_ptr<credentials> service_account_credentials(std::string_view json_text, std::string ca_bundle)
{
    const auto j = parse_key_file(json_text);
    // Checked here because from_file_json() would also accept an "authorized_user" file.
    if (!j["type"].is_string() || j["type"].get_string() != "service_account") {
        throw invalid_credentials("The credentials are not a service account key (\"type\" is not "
                                  "\"service_account\")");
    }
    return from_file_json(j, std::move(ca_bundle), storage_scope);
}

std::shared_ptr<credentials> google_default_credentials(std::string ca_bundle)
{
    return google_default_credentials(std::move(ca_bundle), storage_scope);
}

// The sources are tried in Google's order: the file the environment names
// (and nothing else when it names one), the command-line tool's file, and
// last the metadata server of a compute instance, which is asked for a token
// now so that its absence is known here.
std::shared_ptr<credentials> google_default_credentials(std::string ca_bundle, std::string_view scope)
{
    std::filesystem::path file;
    std::error_code ec;
    if (const char* named = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); named != nullptr && *named != '\0') {
        file = named;
        // With the error code argument a failing lookup returns false instead of throwing
        // std::filesystem's own exception. A directory is refused as well.
        if (!std::filesystem::is_regular_file(file, ec)) {
            throw invalid_credentials("Could not find Google default credentials: the file " + file.string() +
                                      " named by GOOGLE_APPLICATION_CREDENTIALS does not exist; name an existing "
                                      "file or pass credentials in the settings");
        }
    } else {
        // Collects what was tried, and is used only if the metadata server fails too.
        std::string tried = "GOOGLE_APPLICATION_CREDENTIALS is not set";
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
            file = std::filesystem::path(home) / ".config" / "gcloud" / "application_default_credentials.json";
            tried += ", the gcloud file " + file.string() + " does not exist";
        } else {
            tried += ", HOME is not set for the gcloud file";
        }
        if (file.empty() || !std::filesystem::is_regular_file(file, ec)) {
            const auto host = metadata_host();
            auto server = std::make_shared<metadata_server>(host);
            // This token is cached in the object, so the first request can reuse it.
            const auto first = server->authorization();
            if (!first.ok()) {
                throw invalid_credentials("Could not find Google default credentials: " + tried +
                                          ", and the metadata server " + host +
                                          " gave no token: " + first.error().message +
                                          "; set GOOGLE_APPLICATION_CREDENTIALS or pass credentials in the settings");
            }
            return server;
        }
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that could not be opened has its fail bit set here. An empty file sets it on the text
    // stream instead, so it passes this check and is left to parse_key_file().
    if (!in) {
        throw invalid_credentials("Cannot read the Google default credentials file " + file.string());
    }
    return from_file_json(parse_key_file(text.str()), std::move(ca_bundle), scope);
}

} // namespace gcs_client
