/*
 * Tests where default credentials come from: the file named by the environment, then the gcloud
 * file in the home directory, then the metadata server. Each test first builds a no_files
 * environment, which points the metadata host at a loopback server or a mute port, and only then
 * creates credentials. The environment belongs to the whole process, so it is set before any
 * thread starts. Recorded requests show which source was asked and how often.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gcs_client/credentials.hpp"
#include "gcs_client/errors.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::scoped_env;

// Compared with the whole request target, so an added query string would fail the test.
constexpr std::string_view token_path = "/computeMetadata/v1/instance/service-accounts/default/token";

// "127.0.0.1:<port>" of a loopback socket that is bound and, when
// `listening`, takes connections into its backlog without ever answering;
// otherwise connections to it are refused.
class mute_port {
public:
    // The port in the address stays 0, which lets the kernel choose a free one.
    explicit mute_port(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: getsockname can report the chosen port only after bind. Without
        // listen the port stays reserved but refuses connections.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            (listening && ::listen(fd_, 16) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("mute port: bind failed");
        }
        // The port comes back in network byte order, hence ntohs.
        host_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    // Not copyable, as two owners would close the same descriptor twice.
    mute_port(const mute_port&) = delete;
    mute_port& operator=(const mute_port&) = delete;
    ~mute_port() { ::close(fd_); }

    const std::string& host() const { return host_; }

private:
    int fd_;
    std::string host_;
};

// Host and port without a scheme, the form these tests put into GCE_METADATA_HOST.
std::string host_of(const test_support::loopback_http_server& server)
{
    return "127.0.0.1:" + std::to_string(server.port());
}

// An environment without a credentials file: no GOOGLE_APPLICATION_CREDENTIALS
// and a home without the gcloud file; the metadata server is `host`.
struct no_files {
    // The argument goes into the variable unchanged, so a test can also pass a malformed host.
    explicit no_files(const std::string& host)
        : adc("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt)
        , home("HOME", dir.path().string())
        , metadata("GCE_METADATA_HOST", host)
    {
    }

    // Only names the path. Nothing exists there until a test creates the directories and the file.
    std::string gcloud_file() const
    {
        return (dir.path() / ".config" / "gcloud" / "application_default_credentials.json").string();
    }

    // Must stay the first member: members are initialised in the order of their declaration, and
    // home reads the path of this directory. It is also destroyed last, after the variables that
    // refer to it.
    test_support::temp_dir dir;
    scoped_env adc;
    scoped_env home;
    scoped_env metadata;
};

// The Metadata-Flavor header is what the metadata server demands of its callers. No Authorization
// header may be sent, as this request is the one that obtains the token.
void expect_metadata_request(const test_support::recorded_request& r)
{
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, token_path);
    EXPECT_EQ(r.header("Metadata-Flavor").value_or(""), "Google");
    EXPECT_FALSE(r.header("Authorization").has_value());
}

TEST(default_credentials, without_files_the_metadata_server_gives_the_token)
{
    test_support::loopback_http_server server(
        {{200, R"({"access_token":"instance-token","expires_in":3599,"token_type":"Bearer"})"}});
    no_files env(host_of(server));
    const auto creds = gcs_client::google_default_credentials("");
    // Asked once at creation; the token is then kept.
    ASSERT_EQ(server.requests().size(), 1u);
    for (int i = 0; i < 3; ++i) {
        const auto a = creds->authorization();
        ASSERT_TRUE(a.ok()) << a.error().message;
        EXPECT_EQ(a.value(), "Bearer instance-token");
    }
    const auto seen = server.requests();
    // Still the single request from creation, after three calls for the token.
    ASSERT_EQ(seen.size(), 1u);
    expect_metadata_request(seen[0]);
}

TEST(default_credentials, a_metadata_token_is_fetched_again_once_it_expires_or_is_refused)
{
    // The first token is within a minute of its expiry when it arrives.
    test_support::loopback_http_server server({{200, R"({"access_token":"first","expires_in":30})"},
                                               {200, R"({"access_token":"second","expires_in":3600})"},
                                               {200, R"({"access_token":"third","expires_in":3600})"}});
    no_files env(host_of(server));
    const auto creds = gcs_client::google_default_credentials("", gcs_client::cloud_platform_scope);
    // Creation used up the first answer. Its 30 seconds are within the one-minute margin, so this
    // call fetches the second token, and the next call finds that one still good.
    EXPECT_EQ(creds->authorization().value(), "Bearer second");
    EXPECT_EQ(creds->authorization().value(), "Bearer second");
    ASSERT_EQ(server.requests().size(), 2u);
    // The argument is the whole header value, with the Bearer prefix, as authorization() returned
    // it.
    EXPECT_TRUE(creds->forget("Bearer second"));
    EXPECT_EQ(creds->authorization().value(), "Bearer third");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        expect_metadata_request(r);
    }
}

TEST(default_credentials, threads_share_the_metadata_token_and_fetch_again_after_a_refusal)
{
    test_support::loopback_http_server server({{200, R"({"access_token":"shared","expires_in":3600})"}});
    no_files env(host_of(server));
    const auto creds = gcs_client::google_default_credentials("");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&creds, &wrong, t] {
            for (int i = 0; i < 40; ++i) {
                const auto a = creds->authorization();
                if (!a.ok() || a.value() != "Bearer shared") {
                    ++wrong;
                }
                // Thread 0 drops the token in 4 of its 40 rounds. A call in any thread must still
                // return a token, whether it finds the cached one or fetches another.
                if (t == 0 && i % 10 == 0) {
                    (void)creds->forget("Bearer shared");
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Renewals must have the same form as the first request, so all of them are checked.
    for (const auto& r : server.requests()) {
        expect_metadata_request(r);
    }
}

TEST(default_credentials, no_source_answering_fails_creation_naming_every_source)
{
    // Exactly one of port and server is set in a row. Owning them here keeps each endpoint alive
    // until the loop is done.
    struct row {
        const char* name;
        std::unique_ptr<mute_port> port;
        std::unique_ptr<test_support::loopback_http_server> server;
    };
    // Filled by push_back, because the rows hold unique_ptrs and an initializer list could only be
    // copied from.
    std::vector<row> rows;
    rows.push_back({"refusing", std::make_unique<mute_port>(false), nullptr});
    // The connection succeeds and then stays silent, so creation has to give up by itself or the
    // test would hang.
    rows.push_back({"never answering", std::make_unique<mute_port>(true), nullptr});
    rows.push_back({"not found", nullptr,
                    std::make_unique<test_support::loopback_http_server>(
                        std::vector<test_support::scripted_response>{{404, "no such account"}})});
    rows.push_back({"no token in the answer", nullptr,
                    std::make_unique<test_support::loopback_http_server>(
                        std::vector<test_support::scripted_response>{{200, R"({"expires_in":3600})"}})});
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        const std::string host = c.port ? c.port->host() : host_of(*c.server);
        no_files env(host);
        try {
            (void)gcs_client::google_default_credentials("");
            ADD_FAILURE() << "credentials were found";
        } catch (const gcs_client::invalid_credentials& e) {
            // The message must give a reason for each of the three sources, so that a user can
            // tell which one to set up.
            const std::string text = e.what();
            EXPECT_NE(text.find("GOOGLE_APPLICATION_CREDENTIALS is not set"), std::string::npos) << text;
            EXPECT_NE(text.find("the gcloud file " + env.gcloud_file() + " does not exist"), std::string::npos) << text;
            EXPECT_NE(text.find("the metadata server " + host + " gave no token"), std::string::npos) << text;
        }
        // The next creation asks again and succeeds once a server answers.
        test_support::loopback_http_server good({{200, R"({"access_token":"later","expires_in":3600})"}});
        // Replaces the host that env has set, while the file variable and the home directory stay
        // as they are. Success therefore shows that the earlier failure was not remembered.
        scoped_env answering("GCE_METADATA_HOST", host_of(good));
        EXPECT_EQ(gcs_client::google_default_credentials("")->authorization().value(), "Bearer later");
    }
}

TEST(default_credentials, files_come_before_the_metadata_server)
{
    // The two servers hand out different tokens, so the value returned tells which source was
    // used.
    test_support::loopback_http_server metadata({{200, R"({"access_token":"instance-token","expires_in":3600})"}});
    test_support::loopback_http_server google({{200, R"({"access_token":"user-token","expires_in":3600})"}});
    no_files env(host_of(metadata));
    const auto user = R"({"type":"authorized_user","client_id":"id","client_secret":"secret",)"
                      R"("refresh_token":"refresh","token_uri":")" +
                      google.url() + "/token\"}";
    // An ofstream does not create missing directories, so they have to exist first.
    std::filesystem::create_directories(env.dir.path() / ".config" / "gcloud");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the credentials read it.
    std::ofstream(env.gcloud_file()) << user;
    EXPECT_EQ(gcs_client::google_default_credentials("")->authorization().value(), "Bearer user-token");
    // A file the variable names that does not exist is an error of its own:
    // the other sources are not tried.
    {
        // The gcloud file written above still exists, so falling through to the next source would
        // give user-token instead of an error.
        scoped_env named("GOOGLE_APPLICATION_CREDENTIALS", (env.dir.path() / "absent.json").string());
        try {
            (void)gcs_client::google_default_credentials("");
            ADD_FAILURE() << "credentials were found";
        } catch (const gcs_client::invalid_credentials& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("absent.json named by GOOGLE_APPLICATION_CREDENTIALS does not exist"),
                      std::string::npos)
                << text;
        }
    }
    EXPECT_TRUE(metadata.requests().empty());
}

TEST(default_credentials, a_metadata_host_that_is_not_a_host_is_refused_unasked)
{
    test_support::loopback_http_server server({{200, R"({"access_token":"instance-token","expires_in":3600})"}});
    // Each suffix would change the meaning of a URL built from the host. With "@elsewhere" the
    // loopback address becomes user information and elsewhere the host; with "/other/path?" the
    // token path becomes a query; "#x" turns the rest into a fragment.
    for (const std::string suffix : {"/other/path?", "@elsewhere", " 80", "#x"}) {
        SCOPED_TRACE(suffix);
        no_files env(host_of(server) + suffix);
        EXPECT_THROW((void)gcs_client::google_default_credentials(""), gcs_client::invalid_credentials);
    }
    // A failed request would throw the same exception type, so the empty list is what shows that
    // the value was refused before any connection.
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
