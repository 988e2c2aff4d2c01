/*
 * Obtains the keys that requests are signed with, from environment variables, profile files, a
 * helper program, a sign-on portal, STS or the instance metadata service. The sources share one
 * convention: empty credentials mean "nothing here", which lets the chain move on to its next
 * provider. Sources that renew through a blocking call run it inside renewal_cache, which turns an
 * exception into a log line and an empty result; the file and metadata sources keep their own copy
 * under a mutex and reload it by age. The profile-based sources read their settings through
 * profile_settings, and both STS sources build a form and pass it to call_sts.
 */
#include "s3_client/credential_sources.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "s3_client/digest.hpp"
#include "s3_client/exceptions.hpp"
#include "s3_client/signing.hpp"
#include "s3_client/transport.hpp"
#include "s3_client/xml_replies.hpp"

// Handed to posix_spawnp so that a started program inherits this process's environment.
extern char** environ;

namespace s3_client {

namespace {

// An unset variable and one set to nothing both come back as empty text, so callers test only for
// emptiness.
std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// The variable, when set, is taken as the whole path; the relative path is used only under HOME.
std::string home_file(const char* variable, const char* relative)
{
    if (auto set = env(variable); !set.empty()) {
        return set;
    }
    return env("HOME") + "/" + relative;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty text. For the INI files this means no sections,
    // so a missing file is no error; a JSON parser given the empty text throws instead.
    if (!in) {
        return {};
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string_view trim(std::string_view t)
{
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 127 may have.
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) {
        t.remove_prefix(1);
    }
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) {
        t.remove_suffix(1);
    }
    return t;
}

std::string json_string(const boost::json::object& o, std::string_view name, bool required)
{
    const auto* v = o.if_contains(name);
    if (v == nullptr) {
        if (required) {
            throw credentials_unavailable("the credentials document has no " + std::string(name));
        }
        return {};
    }
    // as_string throws when the value is not a string, so an optional field may be absent but may
    // not be a number or null.
    return std::string(v->as_string());
}

// Tighter limits for credential calls, since a request waits on them before it can be signed.
transport_settings short_transport()
{
    transport_settings s;
    s.connect_timeout = std::chrono::milliseconds(2000);
    s.idle_timeout = std::chrono::milliseconds(5000);
    return s;
}

} // namespace

bool near_expiry(const credentials& c) noexcept
{
    // Empty credentials count as due, while keys without an expiration are never due. With 4
    // minutes left the answer is true, with 6 minutes left it is false.
    return c.empty() || (c.expiration && *c.expiration - std::chrono::system_clock::now() < std::chrono::minutes(5));
}

credentials renewal_cache::get(const std::function<credentials()>& renew)
{
    std::unique_lock lock(mutex_);
    // Remembers how many renewals had ended on arrival, so that after a wait this caller can tell
    // whether one finished in the meantime.
    const auto seen = renewals_;
    while (near_expiry(cached_)) {
        if (!renewing_) {
            if (renewals_ != seen) {
                // A renewal ended while this caller waited; its outcome,
                // even an empty one, answers this call too.
                return cached_;
            }
            // Set while the lock is still held, which makes this caller the only one renewing. The
            // lock is then dropped because renew may block on a program or the network.
            renewing_ = true;
            lock.unlock();
            credentials fresh;
            try {
                fresh = renew();
            } catch (const std::exception& e) {
                // No exception may leave this block: renewing_ would stay true and the waiting
                // callers would never wake. After a failure, fresh is still empty and is stored
                // like any other result.
                base::log_warning(base::logger_names::storage_s3, "{} could not give credentials: {}", source_,
                                  e.what());
            } catch (...) {
                base::log_warning(base::logger_names::storage_s3, "{} could not give credentials", source_);
            }
            lock.lock();
            cached_ = std::move(fresh);
            renewing_ = false;
            // The count goes up for failed renewals too. Say ten callers arrive at count 3 with an
            // empty cache: one renews, the count becomes 4, and the nine others return its outcome
            // instead of each repeating a slow, failing call. A caller that arrives later sees 4
            // from the start and may try again.
            ++renewals_;
            renewed_.notify_all();
            return cached_;
        }
        if (!cached_.empty() && (!cached_.expiration || *cached_.expiration > std::chrono::system_clock::now())) {
            // Still valid: used while another caller renews them.
            return cached_;
        }
        // Reached only when another caller is renewing and the cached keys are empty or expired.
        // The wait releases the lock, and the loop then looks at the cache afresh.
        renewed_.wait(lock, [&] { return !renewing_; });
    }
    return cached_;
}

credentials environment_credentials::get()
{
    // The fields are filled in order: key id, secret, session token, expiration. With no
    // expiration these keys are never due for renewal.
    return credentials{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN"), {}};
}

ini_sections parse_ini(std::string_view text)
{
    ini_sections out;
    std::string section;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Trimming also removes the carriage return of files with Windows line endings. When no
        // newline is left, find gives npos and substr takes the rest of the text.
        auto line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            section = std::string(trim(line.substr(1, line.size() - 2)));
            // Creates the section even if no keys follow, so that a lookup by name finds it.
            out[section];
            continue;
        }
        const auto eq = line.find('=');
        // Lines without an equals sign, and settings before the first section header, are skipped
        // rather than treated as errors.
        if (eq == std::string_view::npos || section.empty()) {
            continue;
        }
        // Splits at the first equals sign only, so a value may contain more of them: "a = b=c"
        // stores "b=c" under "a". A repeated key keeps its last value, and a repeated section adds
        // to the earlier one.
        out[section][std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    return out;
}

std::map<std::string, std::string> profile_settings(const std::string& profile)
{
    std::map<std::string, std::string> out;
    const auto config = parse_ini(read_file(home_file("AWS_CONFIG_FILE", ".aws/config")));
    const std::string config_name = profile == "default" ? "default" : "profile " + profile;
    // For profile "dev" the section "profile dev" is tried first, then plain "dev". The break
    // keeps the two from being mixed when both exist.
    for (const auto& name : {config_name, profile}) {
        if (const auto it = config.find(name); it != config.end()) {
            for (const auto& [k, v] : it->second) {
                out[k] = v;
            }
            break;
        }
    }
    const auto creds = parse_ini(read_file(home_file("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials")));
    // Overlaid key by key: a region given only in the config file survives, while an access key
    // given in both files comes from this one.
    if (const auto it = creds.find(profile); it != creds.end()) {
        for (const auto& [k, v] : it->second) {
            out[k] = v;
        }
    }
    return out;
}

profile_credentials::profile_credentials(std::string profile, std::chrono::milliseconds reload)
    : profile_(std::move(profile))
    , reload_(reload)
{
}

credentials profile_credentials::get()
{
    std::lock_guard lock(mutex_);
    // The steady clock measures age, so changes to the system time neither delay nor hasten a
    // reload.
    const auto now = std::chrono::steady_clock::now();
    if (!loaded_at_ || now - *loaded_at_ >= reload_) {
        auto s = profile_settings(profile_);
        // Settings the profile lacks become empty strings through operator[]. An empty result is
        // kept for the whole interval as well, so keys added to the files may take up to reload_
        // to be seen.
        cached_ = credentials{s["aws_access_key_id"], s["aws_secret_access_key"], s["aws_session_token"], {}};
        loaded_at_ = now;
    }
    return cached_;
}

std::string run_program(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        throw credentials_unavailable("no program to run");
    }
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program, and out of others that
    // another thread may start at the same moment. The copy that dup2 places on standard output
    // does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw credentials_unavailable("cannot make a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) {
        // The pointers refer to the strings in argv, which outlive the spawn call; the cast only
        // satisfies its C signature.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its own write end before reading, otherwise the read below would never
    // see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw credentials_unavailable("cannot start the program");
    }
    std::string out;
    char buffer[4096];
    for (;;) {
        // The output is drained before the wait. In the reverse order, a program that prints more
        // than the pipe can hold would block on writing while this process waited for it to exit.
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    // Collects the ended child so that it does not remain as a zombie; a wait interrupted by a
    // signal is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

credentials credentials_from_process_json(std::string_view text)
{
    const auto value = boost::json::parse(text);
    const auto& o = value.as_object();
    credentials c{json_string(o, "AccessKeyId", true),
                  json_string(o, "SecretAccessKey", true),
                  json_string(o, "SessionToken", false),
                  {}};
    if (const auto expiry = json_string(o, "Expiration", false); !expiry.empty()) {
        c.expiration = parse_iso8601(expiry);
    }
    return c;
}

process_credentials::process_credentials(std::string profile) : profile_(std::move(profile)) {}

credentials process_credentials::get()
{
    return cache_.get([this]() -> credentials {
        auto s = profile_settings(profile_);
        const auto command = s["credential_process"];
        // A profile without the setting is not a failure, so it gives empty credentials without a
        // log line.
        if (command.empty()) {
            return {};
        }
        std::vector<std::string> argv;
        // Splits on runs of white space: "tool --id 7" becomes the three arguments "tool", "--id"
        // and "7".
        std::istringstream words(command);
        for (std::string w; words >> w;) {
            argv.push_back(w);
        }
        return credentials_from_process_json(run_program(argv));
    });
}

sso_credentials::sso_credentials(std::string profile) : profile_(std::move(profile)) {}

credentials sso_credentials::get()
{
    return cache_.get([this]() -> credentials {
        auto s = profile_settings(profile_);
        // A named session takes precedence over the start URL, and whichever is used must match
        // the text from which the cache file's name was made.
        std::string cache_key = s["sso_session"].empty() ? s["sso_start_url"] : s["sso_session"];
        if (cache_key.empty() || s["sso_account_id"].empty() || s["sso_role_name"].empty()) {
            return {};
        }
        // The cache file is named by the SHA-1 of the session name or start URL.
        const auto cache =
            boost::json::parse(read_file(env("HOME") + "/.aws/sso/cache/" + sha1_hex(cache_key) + ".json"));
        const auto& o = cache.as_object();
        const auto token = json_string(o, "accessToken", true);
        const auto expires = parse_iso8601(json_string(o, "expiresAt", true));
        // A token without a readable expiry is treated like an expired one. The empty result is
        // not held back from retrying: the next call reads the cache file again, so a fresh
        // sign-on is picked up without a restart.
        if (!expires || *expires <= std::chrono::system_clock::now()) {
            return {};
        }
        std::string region = s["sso_region"].empty() ? "us-east-1" : s["sso_region"];
        std::string base = env("AWS_ENDPOINT_URL_SSO");
        if (base.empty()) {
            base = "https://portal.sso." + region + ".amazonaws.com";
        }
        http_request r;
        r.url = base + "/federation/credentials?account_id=" + uri_encode(s["sso_account_id"], true) +
                "&role_name=" + uri_encode(s["sso_role_name"], true);
        r.headers.emplace_back("x-amz-sso_bearer_token", token);
        const auto reply = perform(r, short_transport());
        if (reply.status != 200) {
            throw credentials_unavailable("the sign-on portal answered with status " + std::to_string(reply.status));
        }
        const auto answer = boost::json::parse(reply.body);
        const auto& role = answer.as_object().at("roleCredentials").as_object();
        credentials c{json_string(role, "accessKeyId", true),
                      json_string(role, "secretAccessKey", true),
                      json_string(role, "sessionToken", false),
                      {}};
        if (const auto* e = role.if_contains("expiration"); e != nullptr && e->is_int64()) {
            // The portal gives the expiry as milliseconds since the epoch, unlike the ISO 8601
            // text in the token file: 1700000000000 is 2023-11-14 22:13:20 UTC. Without an integer
            // here the credentials carry no expiration and the cache keeps them for its lifetime.
            c.expiration = std::chrono::system_clock::time_point(std::chrono::milliseconds(e->as_int64()));
        }
        return c;
    });
}

std::string sts_endpoint(const std::string& region)
{
    // The STS-specific variable wins over the general one. Either is returned as it stands, and
    // the region then plays no part in the address.
    for (const char* name : {"AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL"}) {
        if (auto v = env(name); !v.empty()) {
            return v;
        }
    }
    return "https://sts." + (region.empty() ? std::string("us-east-1") : region) + ".amazonaws.com";
}

namespace {

// One STS call with a form body; signed when `signer` holds keys.
credentials call_sts(const std::string& form, const credentials* signer)
{
    std::string region = env("AWS_REGION");
    if (region.empty()) {
        region = env("AWS_DEFAULT_REGION");
    }
    if (region.empty()) {
        region = "us-east-1";
    }
    std::string endpoint = sts_endpoint(region);
    request_parts parts;
    // Splits the endpoint into scheme, host and path. For example, "localhost:8080/sts" has no
    // scheme, so it is taken as https with host "localhost:8080" and path "/sts"; without a slash
    // the path is "/".
    const auto at = endpoint.find("://");
    parts.scheme = at == std::string::npos ? "https" : endpoint.substr(0, at);
    auto rest = at == std::string::npos ? endpoint : endpoint.substr(at + 3);
    const auto slash = rest.find('/');
    parts.host = rest.substr(0, slash);
    parts.path = slash == std::string::npos ? "/" : rest.substr(slash);
    parts.method = "POST";
    parts.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // The hash must be that of the exact bytes sent as the body below, so the form must not change
    // after this point.
    parts.payload_hash = sha256_hex(form);
    if (signer != nullptr) {
        // Signing comes after the method, host, path, headers and payload hash are set, and before
        // the headers are moved into the request.
        sign_request(parts, *signer, region, "sts", std::chrono::system_clock::now());
    }
    http_request r;
    r.method = "POST";
    r.url = request_url(parts);
    r.headers = std::move(parts.headers);
    r.body = form;
    const auto reply = perform(r, short_transport());
    if (reply.status != 200) {
        throw credentials_unavailable("STS answered with status " + std::to_string(reply.status));
    }
    return parse_sts_credentials(reply.body);
}

// Each field brings its own leading "&", so it can only follow a form that already has its first
// parameter.
std::string form_field(std::string_view name, std::string_view value)
{
    return "&" + std::string(name) + "=" + uri_encode(value, true);
}

} // namespace

assume_role_credentials::assume_role_credentials(std::string role_arn, std::string session_name,
                                                 std::string external_id, std::int32_t duration_seconds,
                                                 credentials_provider_ptr source)
    : role_arn_(std::move(role_arn))
    , session_name_(std::move(session_name))
    , external_id_(std::move(external_id))
    , duration_seconds_(duration_seconds)
    , source_(std::move(source))
{
}

credentials assume_role_credentials::get()
{
    return cache_.get([this] {
        // The source is asked inside the renewal, so each new session is signed with the keys the
        // source holds at that time rather than those from construction.
        const auto base = source_ ? source_->get() : credentials{};
        std::string form = "Action=AssumeRole&Version=2011-06-15" + form_field("RoleArn", role_arn_) +
                           form_field("RoleSessionName", session_name_.empty() ? "morvenic-session" : session_name_);
        if (!external_id_.empty()) {
            form += form_field("ExternalId", external_id_);
        }
        // Shorter durations are raised to 900 seconds: 600 becomes 900, while 3600 is sent
        // unchanged.
        form += form_field("DurationSeconds", std::to_string(std::max(900, duration_seconds_)));
        return call_sts(form, base.empty() ? nullptr : &base);
    });
}

credentials web_identity_credentials::get()
{
    return cache_.get([]() -> credentials {
        std::string role = env("AWS_ROLE_ARN");
        std::string token_file = env("AWS_WEB_IDENTITY_TOKEN_FILE");
        std::string session = env("AWS_ROLE_SESSION_NAME");
        if (role.empty() || token_file.empty()) {
            // The files are read only when the environment leaves a gap, and each value is filled
            // on its own: a role from the environment can be paired with a token file from the
            // profile.
            auto s = profile_settings("default");
            role = role.empty() ? s["role_arn"] : role;
            token_file = token_file.empty() ? s["web_identity_token_file"] : token_file;
        }
        if (role.empty() || token_file.empty()) {
            return {};
        }
        // Read again at every renewal, so a token replaced on disk is used next time. Trimming
        // drops the newline that often ends such files and would otherwise be sent as part of the
        // token.
        const auto token = std::string(trim(read_file(token_file)));
        if (token.empty()) {
            return {};
        }
        const std::string form = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15" + form_field("RoleArn", role) +
                                 form_field("RoleSessionName", session.empty() ? "morvenic-session" : session) +
                                 form_field("WebIdentityToken", token);
        // Sent unsigned, since the token in the form is what identifies the caller.
        return call_sts(form, nullptr);
    });
}

bool instance_metadata_disabled()
{
    auto v = env("AWS_EC2_METADATA_DISABLED");
    // Lower-casing lets "TRUE" and "True" count as well; other words, such as "yes", leave the
    // service enabled.
    for (auto& c : v) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return v == "true" || v == "1";
}

instance_metadata_credentials::instance_metadata_credentials(std::chrono::milliseconds reload) : reload_(reload) {}

credentials instance_metadata_credentials::get()
{
    if (instance_metadata_disabled()) {
        return {};
    }
    // Held across the network calls below, so concurrent callers wait for one probe and then share
    // its result.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // A failed probe is remembered for the reload interval too, so a host
    // without the service does not wait for it at every request.
    if (loaded_at_ && now - *loaded_at_ < reload_ && (cached_.empty() || !near_expiry(cached_))) {
        // Both age and expiry must allow the copy: credentials fetched a minute ago but with only
        // 4 minutes left are fetched again.
        return cached_;
    }
    // Both fields are set before the probe, so that each early return or exception below leaves an
    // empty result that counts as loaded, with the interval running from the start of the probe.
    loaded_at_ = now;
    cached_ = {};
    std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty()) {
        base = "http://169.254.169.254";
    }
    // The paths below begin with a slash, so trailing ones are removed to avoid a double slash.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    try {
        auto settings = short_transport();
        settings.connect_timeout = std::chrono::milliseconds(1000);
        http_request token_request;
        token_request.method = "PUT";
        token_request.url = base + "/latest/api/token";
        token_request.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
        const auto token = perform(token_request, settings);
        // The token must accompany the later requests as a header, so without one there is no
        // point in going on.
        if (token.status != 200 || token.body.empty()) {
            return {};
        }
        const auto ask = [&](const std::string& path) {
            http_request r;
            r.url = base + path;
            r.headers.emplace_back("X-aws-ec2-metadata-token", token.body);
            auto reply = perform(r, settings);
            if (reply.status != 200) {
                // Caught at the end of this method, so a refused request gives empty credentials
                // and does not reach the caller.
                throw credentials_unavailable("the metadata service refused the request");
            }
            return reply.body;
        };
        const std::string roles = ask("/latest/meta-data/iam/security-credentials/");
        // The reply lists role names one per line, and the first is used. With no newline, find
        // gives npos and the whole reply is the name.
        const std::string role(trim(std::string_view(roles).substr(0, roles.find('\n'))));
        if (role.empty()) {
            return {};
        }
        const auto doc = boost::json::parse(ask("/latest/meta-data/iam/security-credentials/" + role));
        const auto& o = doc.as_object();
        credentials c{json_string(o, "AccessKeyId", true),
                      json_string(o, "SecretAccessKey", true),
                      json_string(o, "Token", false),
                      {}};
        if (const auto e = json_string(o, "Expiration", false); !e.empty()) {
            c.expiration = parse_iso8601(e);
        }
        cached_ = std::move(c);
    } catch (const std::exception&) {
        return {};
    }
    return cached_;
}

credentials credentials_chain::get()
{
    // The winner is not remembered: each call starts again from the first provider, so a source
    // that gains keys later takes over from those after it. Caching is left to the providers
    // themselves.
    for (const auto& p : providers_) {
        if (auto c = p->get(); !c.access_key_id.empty()) {
            return c;
        }
    }
    return {};
}

std::shared_ptr<credentials_chain> default_credentials_chain()
{
    std::string profile = env("AWS_PROFILE");
    if (profile.empty()) {
        profile = "default";
    }
    auto chain = std::make_shared<credentials_chain>();
    chain->add(std::make_shared<environment_credentials>());
    chain->add(std::make_shared<profile_credentials>(profile, std::chrono::minutes(5)));
    chain->add(std::make_shared<process_credentials>(profile));
    chain->add(std::make_shared<sso_credentials>(profile));
    // Checked once, when the chain is built; setting the variable afterwards does not add this
    // provider to an existing chain.
    if (!env("AWS_WEB_IDENTITY_TOKEN_FILE").empty()) {
        chain->add(std::make_shared<web_identity_credentials>());
    }
    // Placed last so that the network probe happens only when no earlier provider has given keys.
    chain->add(std::make_shared<instance_metadata_credentials>(std::chrono::minutes(5)));
    return chain;
}

} // namespace s3_client
