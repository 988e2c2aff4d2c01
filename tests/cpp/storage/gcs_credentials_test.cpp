/*
 * Checks how a map of settings becomes a connection with credentials and an expiry, and how
 * readers and writers obtain, renew and exchange tokens over time. The first group of tests builds
 * connections directly and looks at the client's status, the expiration or the exception text;
 * lookups of default credentials go to a loopback server scripted with fixed replies. The
 * fixture-based group runs real reads and writes against a local storage server and then inspects
 * its request log and the tokens it issued. Expiry times are compared in whole seconds, with a few
 * seconds of slack wherever the expected value is relative to the current time.
 */
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/promise.hpp"
#include "gcs_client/client.hpp"
#include "storage/cloud/gcs_connection.hpp"
#include "storage/cloud/gcs_provider.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/gcs_standin_server.hpp"
#include "support/await_promise.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using storage_test::gcs_standin_server;
using test_support::await;
using test_support::failure_text;
using clock_type = std::chrono::system_clock;

base::read_buffer bytes(const std::string& text)
{
    return base::read_buffer::copy_of(std::string_view(text));
}

// The cast drops any fraction of a second, so a time of 1700000000.9 compares equal to 1700000000.
std::int64_t seconds_of(clock_type::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t now_seconds()
{
    return seconds_of(clock_type::now());
}

// An empty map takes the default credentials, on a compute instance its
// metadata server's token; that token's expiry stays the credentials' own.
TEST(gcs_connection, an_empty_map_ends_with_the_metadata_server)
{
    // HOME is pointed here so that a gcloud file in the real home directory cannot answer the
    // lookup and keep it from reaching the metadata server.
    test_support::temp_dir home;
    test_support::scoped_env adc("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
    test_support::scoped_env home_env("HOME", home.path().string());
    {
        test_support::loopback_http_server metadata({{200, R"({"access_token":"instance","expires_in":120})"}});
        test_support::scoped_env host("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(metadata.port()));
        const auto c = storage::make_gcs_connection({});
        EXPECT_TRUE(c.client.ok());
        // The reply did carry a lifetime of 120 seconds, yet the connection reports none: a caller
        // that watches this field has nothing to refresh, and renewal is left to the credentials
        // object.
        EXPECT_FALSE(c.expiration.has_value());
        // Asserted rather than expected, because the next line indexes the first request.
        ASSERT_EQ(metadata.requests().size(), 1u);
        EXPECT_EQ(metadata.requests()[0].header("Metadata-Flavor").value_or(""), "Google");
    }
    // The test processes' metadata host refuses: creation fails naming the sources.
    const auto text =
        test_support::thrown_text<storage::gcs_storage_provider_failed>([] { (void)storage::make_gcs_connection({}); });
    EXPECT_NE(text.find("GOOGLE_APPLICATION_CREDENTIALS is not set"), std::string::npos) << text;
    EXPECT_NE(text.find("gcloud file"), std::string::npos) << text;
    EXPECT_NE(text.find("the metadata server 127.0.0.1:1 gave no token"), std::string::npos) << text;
}

// Settings without credentials look the defaults up at the first request. A
// lookup that found none is given again to the requests that follow, without
// asking the metadata server each time.
TEST(gcs_connection, a_failed_deferred_lookup_is_not_repeated_by_every_request)
{
    test_support::temp_dir home;
    test_support::scoped_env adc("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
    test_support::scoped_env home_env("HOME", home.path().string());
    // Three refusals are scripted although one request is expected, so a repeated lookup would
    // still find an answer and show up in the count at the end.
    test_support::loopback_http_server metadata({{503, "{}"}, {503, "{}"}, {503, "{}"}});
    const auto host = "127.0.0.1:" + std::to_string(metadata.port());
    test_support::scoped_env host_env("GCE_METADATA_HOST", host);
    // One setting is enough to make the map non-empty, which moves the lookup from creation to the
    // first use. Creation thus succeeds with no credentials available, and the metadata server has
    // seen nothing yet.
    const auto c = storage::make_gcs_connection({{"retry_limit_seconds", "0"}});
    ASSERT_TRUE(c.client.ok());
    EXPECT_TRUE(metadata.requests().empty());
    const auto& auth = c.client.value()->options().auth;
    // Asks the credentials object directly, without a storage request around it, so the error seen
    // is the lookup's own.
    const auto first = auth->authorization();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code, gcs_client::status_code::unauthenticated);
    EXPECT_NE(first.error().message.find("the metadata server " + host + " gave no token"), std::string::npos)
        << first.error().message;
    const auto second = auth->authorization();
    ASSERT_FALSE(second.ok());
    // The remembered failure comes back word for word, so a later request still tells the user
    // which sources were tried.
    EXPECT_EQ(second.error().message, first.error().message);
    EXPECT_EQ(metadata.requests().size(), 1u);
}

// Text that is no number gives no expiration, while a number too large to represent falls back to
// about an hour from now. The two must stay apart: a huge value still means that the credentials
// expire.
TEST(gcs_connection, expirations_are_read_without_overflow)
{
    struct row {
        std::string value;
        // -1: none; 0: about an hour from now; else that second.
        std::int64_t expected;
    };
    // The last three rows overflow at different points. The 23-digit value exceeds any 64-bit
    // integer, 18446744073709551615 is the largest unsigned one, and 9223372037 fits easily as
    // seconds but passes the signed 64-bit limit once multiplied by 1000000000 for a clock that
    // counts nanoseconds.
    for (const auto& c : std::vector<row>{{"1700000000", 1700000000},
                                          {"1700000000.9", 1700000000},
                                          {"not a number", -1},
                                          {"", -1},
                                          {"12345678901234567890123", 0},
                                          {"18446744073709551615", 0},
                                          {"9223372037", 0}}) {
        SCOPED_TRACE(c.value);
        const auto e = storage::gcs_expiration({{"expiration", c.value}});
        if (c.expected == -1) {
            EXPECT_FALSE(e.has_value());
        } else if (c.expected == 0) {
            ASSERT_TRUE(e.has_value());
            // The current time is read again after the call under test, so the two can differ
            // slightly; five seconds of tolerance absorb that.
            EXPECT_NEAR(static_cast<double>(seconds_of(*e)), static_cast<double>(now_seconds() + 3600), 5.0);
        } else {
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(seconds_of(*e), c.expected);
        }
    }
    EXPECT_FALSE(storage::gcs_expiration({}).has_value());
}

// Exercises the parser of the setting alone, with no connection made. An empty value counts as
// false, just like the spelled-out negatives.
TEST(gcs_connection, anonymous_only_for_true_values)
{
    struct row {
        std::string value;
        bool anonymous;
    };
    for (const auto& c : std::vector<row>{{"true", true},
                                          {"True", true},
                                          {"1", true},
                                          {"yes", true},
                                          {"on", true},
                                          {"false", false},
                                          {"0", false},
                                          {"no", false},
                                          {"", false},
                                          {"off", false}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(storage::gcs_setting_is_true(c.value), c.anonymous);
    }
}

// A bare token says nothing about its lifetime, so the connection assumes one hour unless an
// expiration is given. The same rule is checked for a token passed as a setting and for one inside
// the JSON credentials.
TEST(gcs_connection, token_forms_give_their_expiry)
{
    // Asking for anonymous access next to a token does not suppress the token's expiry.
    const auto t = storage::make_gcs_connection({{"gcs_oauth_token", "tok"}, {"anon", "true"}});
    ASSERT_TRUE(t.expiration.has_value());
    EXPECT_NEAR(static_cast<double>(seconds_of(*t.expiration)), static_cast<double>(now_seconds() + 3600), 5.0);
    const auto at = storage::make_gcs_connection({{"gcs_oauth_token", "tok"}, {"expiration", "1700000000"}});
    EXPECT_EQ(seconds_of(*at.expiration), 1700000000);
    // Creation is stricter than gcs_expiration, which answers unreadable text with no value: here
    // the same kind of text is an error, so a mistyped expiry does not silently become the default
    // hour.
    EXPECT_THROW(storage::make_gcs_connection({{"gcs_oauth_token", "tok"}, {"expiration", "soon"}}),
                 std::invalid_argument);
    struct row {
        std::string json;
        // Zero marks the default of about an hour from now; other values are the exact second.
        std::int64_t expected;
    };
    // Inside JSON the expiry may be an integer, a fraction or a string. A null, an absent field
    // and a value of another type such as {} all lead to the default hour instead of an error.
    for (const auto& c : std::vector<row>{{R"({"gcs_oauth_token":"t","expiration":1700000000})", 1700000000},
                                          {R"({"gcs_oauth_token":"t","expiration":1700000000.75})", 1700000000},
                                          {R"({"gcs_oauth_token":"t","expiration":"1700000000"})", 1700000000},
                                          {R"({"gcs_oauth_token":"t","expiration":null})", 0},
                                          {R"({"gcs_oauth_token":"t"})", 0},
                                          {R"({"gcs_oauth_token":"t","expiration":{}})", 0}}) {
        SCOPED_TRACE(c.json);
        const auto j = storage::make_gcs_connection({{"json_credentials", c.json}});
        ASSERT_TRUE(j.expiration.has_value());
        if (c.expected == 0) {
            EXPECT_NEAR(static_cast<double>(seconds_of(*j.expiration)), static_cast<double>(now_seconds() + 3600), 5.0);
        } else {
            EXPECT_EQ(seconds_of(*j.expiration), c.expected);
        }
    }
}

TEST(gcs_connection, bad_settings_fail_creation)
{
    // The retry limit is parsed for anonymous access too, so a bad value is reported at creation
    // and not at the first request.
    EXPECT_THROW(storage::make_gcs_connection({{"anon", "true"}, {"retry_limit_seconds", "soon"}}),
                 std::invalid_argument);
    EXPECT_THROW(storage::make_gcs_connection({{"access_token", "t"}, {"expiration", "soon"}}), std::invalid_argument);
    EXPECT_THROW(storage::make_gcs_connection({{"json_credentials", "{not json"}}), std::exception);
    // A key file that is no service account names the problem, not the key.
    try {
        (void)storage::make_gcs_connection(
            {{"json_credentials", R"({"type":"service_account","client_email":"a@b","private_key":"secretpw"})"}});
        // ADD_FAILURE records the failure without leaving the test, so the remaining check below
        // still runs.
        ADD_FAILURE() << "accepted";
    } catch (const storage::gcs_storage_provider_failed& e) {
        EXPECT_EQ(std::string(e.what()).find("secretpw"), std::string::npos);
    }
    // The counterpart to the first check: a fractional number of seconds is a valid limit.
    EXPECT_TRUE(storage::make_gcs_connection({{"anon", "1"}, {"retry_limit_seconds", "2.5"}}).client.ok());
}

// Lets unique_ptr release an OpenSSL key, which must go through EVP_PKEY_free and not delete.
struct key_free {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};

// A service-account key file whose token URI is the stand-in's.
struct service_account {
    std::string json;
    // The public modulus of the key inside the JSON. A test hands it to the local server, which
    // needs it to verify signatures made with that key.
    std::string modulus_hex;
};

// Generates a fresh RSA key on each call, so two accounts made here share the email and token
// address but not the key. The refusal test relies on this to present a signature that does not
// match the registered modulus.
service_account make_service_account(const gcs_standin_server& server)
{
    std::unique_ptr<EVP_PKEY, key_free> key(EVP_RSA_gen(2048));
    BIO* bio = BIO_new(BIO_s_mem());
    // With a null cipher the key is written as unencrypted PEM, so it can be read back without a
    // passphrase.
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // This yields a pointer into the BIO's own memory, not a copy. The string below has to be
    // built before BIO_free releases that memory.
    const long n = BIO_get_mem_data(bio, &data);
    const std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    BIGNUM* modulus = nullptr;
    // Because modulus starts out null, OpenSSL allocates the number and leaves the caller to free
    // it.
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &modulus);
    // The text is allocated by OpenSSL as well; it is copied into the result first and then
    // released with OPENSSL_free.
    char* hex = BN_bn2hex(modulus);
    service_account out;
    out.modulus_hex = hex;
    OPENSSL_free(hex);
    BN_free(modulus);
    out.json = icm::json::object({{"type", "service_account"},
                                  {"client_email", "tester@example.test"},
                                  {"private_key", pem},
                                  {"token_uri", server.url() + "/token"}})
                   .dump();
    return out;
}

// Shares one local server among its tests, since starting it for each would be slow to no benefit.
// What separates the tests is SetUp, which resets the server's state and picks a new bucket name,
// so objects written by one test are not seen by the next.
class gcs_credentials : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new gcs_standin_server(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    // FAIL is fatal, and GoogleTest does not run a test body after a fatal failure in SetUp, so
    // the tests can use the server without checking it again.
    void SetUp() override
    {
        if (!server_->ready()) {
            FAIL() << "the storage stand-in (tests/python/gcs_standin.py) could not be started";
        }
        server_->control("reset");
        bucket_ = "cred" + std::to_string(++counter_);
    }

    static inline gcs_standin_server* server_ = nullptr;
    // Static because GoogleTest builds a new fixture object for each test; a plain member would
    // restart at zero and repeat the bucket name.
    static inline int counter_ = 0;
    std::string bucket_;
};

TEST_F(gcs_credentials, a_service_account_signs_for_a_token_and_renews_an_expired_one_once)
{
    const auto account = make_service_account(*server_);
    // Registers the public half of this account's key, against which the server checks the signed
    // token requests.
    server_->control("config", icm::json::object({{"modulus", account.modulus_hex}}));
    auto settings = server_->settings();
    settings.erase("anon");
    settings["json_credentials"] = account.json;
    const auto w = storage::make_gcs_writer(bucket_ + "/ds", settings, {});
    await(w->put("a", bytes("1")));
    await(w->put("b", bytes("2")));
    auto log = server_->control("log");
    // Two writes and one issued token: the second write reused the token obtained for the first.
    ASSERT_EQ(log["issued"].size(), 1u);
    const std::string first = std::string(log["issued"].at(0).get_string());
    EXPECT_EQ(server_->count("POST", "/token"), 1);
    // Requests to /token are left out because they are what obtains the bearer token and cannot
    // carry it yet.
    for (std::size_t i = 0; i < log["log"].size(); ++i) {
        if (log["log"].at(i)["path"].get_string() != "/token") {
            EXPECT_EQ(log["log"].at(i)["auth"].get_string(), "Bearer " + first);
        }
    }
    // The service now refuses that token: one new token, and the request
    // goes through.
    server_->control("expire_tokens");
    await(w->put("c", bytes("3")));
    // The count runs from the reset in SetUp, so 2 means one exchange at the start and one
    // renewal.
    EXPECT_EQ(server_->count("POST", "/token"), 2);
    EXPECT_EQ(server_->control("log")["issued"].size(), 2u);
    // A key the token server cannot verify gets no token, and the request
    // fails as unauthenticated, without the key in the text.
    const auto stranger = make_service_account(*server_);
    settings["json_credentials"] = stranger.json;
    const auto refused = storage::make_gcs_writer(bucket_ + "/ds", settings, {});
    const auto text = failure_text<storage::storage_other_error>(refused->put("d", bytes("4")));
    // Code 16 is UNAUTHENTICATED in the gRPC numbering of status codes.
    EXPECT_NE(text.find("Error with code 16"), std::string::npos) << text;
    // The word occurs in the header line of a PEM private key, so finding it would mean that the
    // key text had leaked into the message.
    EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
}

TEST_F(gcs_credentials, credentials_close_to_expiry_are_exchanged_once_and_applied)
{
    // Atomic because the exchange can run on whichever of the four writing threads finds the
    // credentials due.
    std::atomic<int> exchanges{0};
    auto settings = server_->settings();
    settings.erase("anon");
    settings["gcs_oauth_token"] = "old-token";
    // Thirty seconds is still in the future but close enough to count as due, so the exchange
    // happens before the old token stops working.
    settings["expiration"] = std::to_string(now_seconds() + 30);
    storage::credentials_refresher exchange = [&exchanges](const storage::credentials_map& current,
                                                           const std::string& mode) {
        ++exchanges;
        EXPECT_EQ(mode, "w");
        // Starting from a copy of the current map keeps the remaining settings and replaces just
        // the token and its expiry.
        auto fresh = current;
        fresh["gcs_oauth_token"] = "new-token";
        // Two hours ahead puts the new token well outside the refresh window; a short expiry would
        // make later writes exchange again and break the count of one.
        fresh["expiration"] = std::to_string(now_seconds() + 7200);
        return async::make_fulfilled_promise(fresh);
    };
    const auto w = storage::make_gcs_writer(bucket_ + "/ds", settings, exchange);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while threads are starting;
        // the writer can be captured by reference since the threads are joined before it goes
        // away.
        threads.emplace_back([&w, t] { await(w->put("f" + std::to_string(t), bytes("x"))); });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Written after the join, so this is the last request in the log, and its header shows which
    // token the writer settled on.
    await(w->put("g", bytes("y")));
    EXPECT_EQ(exchanges.load(), 1);
    EXPECT_EQ(w->options().at("gcs_oauth_token"), "new-token");
    const auto log = server_->control("log");
    const auto& last = log["log"].at(log["log"].size() - 1);
    EXPECT_EQ(last["auth"].get_string(), "Bearer new-token");
}

TEST_F(gcs_credentials, a_failed_or_missing_exchange_never_leaves_a_refresh_running)
{
    auto settings = server_->settings();
    settings.erase("anon");
    settings["gcs_oauth_token"] = "tok";
    // Ten seconds left makes the credentials due at once, so the first operation on each reader
    // attempts a refresh.
    settings["expiration"] = std::to_string(now_seconds() + 10);
    struct row {
        std::string name;
        storage::credentials_refresher exchange;
    };
    // Three ways for an exchange to yield nothing: no function at all, a function that throws
    // before it returns a promise, and a promise that is itself rejected. They fail at different
    // points, and each must release the refresh marker.
    const std::vector<row> rows{
        {"empty", {}},
        {"throws",
         [](const storage::credentials_map&, const std::string&) -> async::promise<storage::credentials_map> {
             throw std::runtime_error("exchange down");
         }},
        {"fails", [](const storage::credentials_map&, const std::string&) {
             return async::make_error_promise<storage::credentials_map>(
                 std::make_exception_ptr(std::runtime_error("exchange down")));
         }}};
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        // A new reader for each row, so that the cooldown started by one failure does not hide the
        // refresh attempt of the next row.
        const auto r = storage::make_gcs_reader(bucket_ + "/ds", settings, c.exchange);
        EXPECT_ANY_THROW(await(r->ensure_fresh_credentials()));
        // The cooldown lets the next operation go on with the old token
        // instead of waiting for a refresh that nobody will finish.
        EXPECT_EQ(await(r->length("nothing")), -1);
        // The same call that threw a moment ago now returns quietly, because the credentials are
        // still due but the cooldown holds back another attempt.
        EXPECT_NO_THROW(await(r->ensure_fresh_credentials()));
    }
}

} // namespace
