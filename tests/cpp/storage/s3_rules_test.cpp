/*
 * Checks the rules that S3 storage follows around its client: which exception and text a client
 * error turns into, what is tried again, how settings and text values are parsed, and which
 * credentials, endpoint, region and certificate files win. Many tests walk a table and name the
 * row with SCOPED_TRACE, so a failure points at its case. The tests that depend on the environment
 * share a fixture that clears the AWS variables, points the AWS files into a temporary directory
 * and puts everything back afterwards. They look at the provider or client that was built, through
 * dynamic_cast or its configuration.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "s3_client/credential_sources.hpp"
#include "storage/cloud/s3_connection.hpp"
#include "storage/cloud/s3_errors.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using s3_client::errors;
using s3_client::retry_kind;

// Leaves the error's retryable field at its default; the retry strategy tests assign it afterwards
// where the retry class matters.
s3_client::error make_error(errors type, int status, std::string code, std::string message, std::string id)
{
    s3_client::error e;
    e.type = type;
    e.status = status;
    e.exception_name = std::move(code);
    e.message = std::move(message);
    e.request_id = std::move(id);
    return e;
}

// Returns the text of the exception when it is an E or derives from it. The E handler has to come
// before the std::exception one, which would otherwise take every case. Another standard exception
// records a failure and gives an empty string, and so does a call that returns without throwing,
// where the caller's text comparison is what fails.
template <typename E>
std::string thrown_as(const s3_client::error& e, std::string_view resource, std::string_view action)
{
    try {
        storage::throw_s3_error(e, resource, action);
    } catch (const E& caught) {
        return caught.what();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another class: " << other.what();
    }
    return {};
}

TEST(s3_errors, translation_picks_the_class_and_text)
{
    // The text ends with a space after its last field, and request_id appears only when the error
    // carries one, as the next expectations show.
    EXPECT_EQ(thrown_as<storage::storage_key_not_found>(make_error(errors::no_such_key, 404, "NoSuchKey", "M", "R1"),
                                                        "a/b", "GetObject"),
              "[S3] Key not found: action=GetObject resource=a/b status=404 code=NoSuchKey message=M request_id=R1 ");
    EXPECT_EQ(thrown_as<storage::storage_key_not_found>(make_error(errors::resource_not_found, 404, "", "", ""), "",
                                                        "HeadObject"),
              "[S3] Key not found: action=HeadObject resource=<none> status=404 code=unknown "
              "message=<no message in the response body> ");
    // The message "No response body." counts as no message and gets the same phrase as an empty
    // one; an empty action reads unknown.
    EXPECT_EQ(thrown_as<storage::storage_access_denied>(
                  make_error(errors::access_denied, 403, "AccessDenied", "No response body.", ""), "k", ""),
              "[S3] Access denied: action=unknown resource=k status=403 code=AccessDenied "
              "message=<no message in the response body> ");
    EXPECT_EQ(thrown_as<storage::storage_network_connection>(make_error(errors::slow_down, 503, "SlowDown", "m", ""),
                                                             "k", "PutObject"),
              "[S3] Network connection error: action=PutObject resource=k status=503 code=SlowDown message=m ");
    EXPECT_EQ(thrown_as<storage::storage_key_already_exists>(
                  make_error(errors::bucket_already_owned_by_you, 409, "BucketAlreadyOwnedByYou", "m", ""), "b", "x"),
              "[S3] Key already exists: action=x resource=b status=409 code=BucketAlreadyOwnedByYou message=m ");
    // A recognised type without an exception class of its own is reported with a number, while
    // errors::unknown is reported as UNKNOWN.
    EXPECT_EQ(thrown_as<storage::storage_other_error>(
                  make_error(errors::invalid_request, 400, "InvalidRequest", "m", ""), "k", "GetObject"),
              "[S3] Error with code 133 action=GetObject resource=k status=400 code=InvalidRequest message=m ");
    EXPECT_EQ(thrown_as<storage::storage_other_error>(make_error(errors::unknown, 400, "ExpiredToken", "m", ""), "k",
                                                      "GetObject"),
              "[S3] UNKNOWN action=GetObject resource=k status=400 code=ExpiredToken message=m ");
    // The status does not choose the class here: a 412 of unknown type still ends as
    // storage_other_error.
    EXPECT_EQ(thrown_as<storage::storage_other_error>(make_error(errors::unknown, 412, "PreconditionFailed", "m", ""),
                                                      "k", "PutObject"),
              "[S3] UNKNOWN action=PutObject resource=k status=412 code=PreconditionFailed message=m ");
}

TEST(s3_errors, retryability_table)
{
    struct retry_case {
        errors type;
        int status;
        retry_kind kind;
        bool retryable;
    };
    // The client's own verdict does not settle the answer: unknown errors and a 409 are retryable
    // although their kind is not_retryable. Access denied depends on all three inputs: 403 with
    // not_retryable is final, but either status 400 or the kind retryable makes it worth another
    // try. A missing key or bucket and an invalid signature are final.
    const retry_case cases[] = {
        {errors::access_denied, 403, retry_kind::not_retryable, false},
        {errors::access_denied, 400, retry_kind::not_retryable, true},
        {errors::access_denied, 403, retry_kind::retryable, true},
        {errors::no_such_key, 404, retry_kind::not_retryable, false},
        {errors::no_such_bucket, 404, retry_kind::not_retryable, false},
        {errors::internal_failure, 500, retry_kind::not_retryable, true},
        {errors::slow_down, 503, retry_kind::throttling, true},
        {errors::network_connection, 0, retry_kind::retryable, true},
        {errors::unknown, 400, retry_kind::not_retryable, true},
        {errors::unknown, 412, retry_kind::not_retryable, true},
        {errors::invalid_signature, 403, retry_kind::not_retryable, false},
        {errors::bucket_already_owned_by_you, 409, retry_kind::not_retryable, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // The type alone does not identify a row, since access_denied and unknown occur with
        // several statuses.
        SCOPED_TRACE(c.status);
        EXPECT_EQ(storage::s3_is_retryable(c.type, c.status, c.kind), c.retryable);
    }
}

// A request without answer has had the client's whole retry budget: the
// request frame does not try it again; every other failure it does.
TEST(s3_errors, attempts_are_not_repeated_for_a_request_without_answer)
{
    struct row {
        const char* name;
        std::exception_ptr error;
        bool retried;
        bool conditional_retried;
    };
    // The first two rows are both network errors to a catch handler, so s3_attempt_retryable has
    // to tell s3_no_answer from its plain base class. The last row is the one where the two
    // predicates part: the general one retries a refused condition, the conditional one does not.
    const std::vector<row> rows = {
        {"no answer", std::make_exception_ptr(storage::s3_no_answer("[S3] Network connection error: x ")), false,
         false},
        {"slow down", std::make_exception_ptr(storage::storage_network_connection("x")), true, true},
        {"other", std::make_exception_ptr(std::runtime_error("x")), true, true},
        {"refused condition", std::make_exception_ptr(storage::storage_precondition_failed("ETag mismatch:", "p")),
         true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(storage::s3_attempt_retryable(r.error), r.retried);
        EXPECT_EQ(storage::s3_conditional_retry_predicate(r.error), r.conditional_retried);
    }
}

// What a failed request becomes: no answer and a throttled one are both
// network errors to callers, but only the first is final.
TEST(s3_errors, no_answer_and_slow_down_are_network_errors_of_two_kinds)
{
    const auto no_answer = s3_client::network_error("Failed to connect");
    const auto slow = make_error(errors::slow_down, 503, "", "", "");
    // The flag says whether the exception must be an s3_no_answer. The 503 was an answer from the
    // server, so its row expects the plain network error.
    for (const auto& [e, final] : {std::pair{no_answer, true}, std::pair{slow, false}}) {
        SCOPED_TRACE(final);
        try {
            storage::throw_s3_error(e, "k", "GetObject");
        } catch (const storage::storage_network_connection& caught) {
            // Catching by reference to the base keeps the dynamic type, so the cast can see which
            // of the two kinds was thrown.
            EXPECT_EQ(dynamic_cast<const storage::s3_no_answer*>(&caught) != nullptr, final);
            // rfind with position 0 can match only at the start of the string, which makes this a
            // prefix test; the status and message that follow are left open.
            EXPECT_EQ(std::string(caught.what()).rfind("[S3] Network connection error: action=GetObject resource=k", 0),
                      0u)
                << caught.what();
        }
    }
}

TEST(s3_errors, conditional_predicate_stops_only_at_refused_conditions)
{
    // A null exception pointer counts as retryable, so the predicate must not rethrow it without
    // looking.
    EXPECT_TRUE(storage::s3_conditional_retry_predicate(nullptr));
    EXPECT_FALSE(storage::s3_conditional_retry_predicate(
        std::make_exception_ptr(storage::storage_precondition_failed("ETag mismatch:", "p"))));
    // An object that already exists is a refused condition too, just like an ETag mismatch.
    EXPECT_FALSE(storage::s3_conditional_retry_predicate(
        std::make_exception_ptr(storage::storage_key_already_exists("Object already exists:", "p"))));
    EXPECT_TRUE(
        storage::s3_conditional_retry_predicate(std::make_exception_ptr(storage::storage_network_connection("x"))));
    EXPECT_TRUE(storage::s3_conditional_retry_predicate(std::make_exception_ptr(std::runtime_error("x"))));
}

TEST(s3_connection, retry_strategy_budget)
{
    // A delay of 200 ms within a budget of 6000 ms allows retries while the number already made
    // times 200 stays below 6000. With 29 made, 5800 is below it; with 30 made, 6000 is not, so
    // the bound is exclusive.
    const storage::connection_retry_strategy s(200, 6000);
    auto retryable = make_error(errors::internal_failure, 500, "", "", "");
    retryable.retryable = retry_kind::retryable;
    auto throttled = make_error(errors::slow_down, 503, "", "", "");
    throttled.retryable = retry_kind::throttling;
    const auto denied = make_error(errors::access_denied, 403, "", "", "");
    EXPECT_TRUE(s.should_retry(retryable, 0));
    EXPECT_TRUE(s.should_retry(retryable, 29));
    EXPECT_FALSE(s.should_retry(retryable, 30));
    // Throttled errors draw on the same budget as other retryable ones.
    EXPECT_TRUE(s.should_retry(throttled, 29));
    // An error that is not retryable is refused even with the whole budget left.
    EXPECT_FALSE(s.should_retry(denied, 0));
    // The delay is constant: the twelfth retry waits as long as the first, with no growth for
    // throttling.
    EXPECT_EQ(s.delay_before_next_retry_ms(throttled, 12), 200);
    // A count whose product with the delay overflows 32 bits is not retried.
    EXPECT_FALSE(s.should_retry(retryable, 1L << 40));
}

TEST(s3_connection, retry_strategy_keeps_the_product_rule_for_every_delay_and_budget)
{
    auto retryable = make_error(errors::internal_failure, 500, "", "", "");
    retryable.retryable = retry_kind::retryable;
    // The budgets next to 6000 catch rounding in a precomputed retry count: 6001 still allows a
    // retry after 30 (6000 < 6001) but 5999 does not. With a delay of 0 and a budget of 10 the
    // product stays 0 and each retry is allowed, while a budget of 0 allows none, not even the
    // first, because 0 < 0 is false.
    for (const auto& [delay, budget] : std::vector<std::pair<std::int32_t, std::int32_t>>{
             {200, 6000}, {200, 6001}, {200, 5999}, {7, 100}, {1000, 1000}, {1000, 1}, {0, 10}, {0, 0}, {50, 0}}) {
        SCOPED_TRACE(std::to_string(delay) + " ms within " + std::to_string(budget) + " ms");
        const storage::connection_retry_strategy s(delay, budget);
        for (long made = 0; made < 200; ++made) {
            // ASSERT ends the test at the first count that breaks the rule, instead of reporting
            // up to 200 failures for one pair.
            ASSERT_EQ(s.should_retry(retryable, made), static_cast<std::int64_t>(made) * delay < budget) << made;
        }
        EXPECT_EQ(s.delay_before_next_retry_ms(retryable, 3), delay);
    }
}

TEST(s3_connection, expiration_setting_table)
{
    using clock = std::chrono::system_clock;
    // The text is a count of seconds since the Unix epoch. Leading blanks are skipped, and text
    // without a number gives no value instead of an error.
    EXPECT_EQ(storage::parse_s3_expiration("1700000000"), clock::time_point(std::chrono::seconds(1700000000)));
    EXPECT_EQ(storage::parse_s3_expiration("  1700000000"), clock::time_point(std::chrono::seconds(1700000000)));
    EXPECT_FALSE(storage::parse_s3_expiration("letters").has_value());
    EXPECT_FALSE(storage::parse_s3_expiration("").has_value());
    // Beyond 64 bits: an hour from now.
    const auto beyond = storage::parse_s3_expiration("18446744073709551616");
    // The input is 2^64, one more than an unsigned 64-bit integer can hold. The value must be
    // present before it is dereferenced below.
    ASSERT_TRUE(beyond.has_value());
    // The tolerance of 5 seconds covers the time between the parser's reading of the clock and
    // this one.
    EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(*beyond - clock::now()).count(), 3600, 5);
    // Within 64 bits but beyond what nanoseconds hold: far in the future, not
    // wrapped into the past.
    for (const char* huge : {"18446744073709551615", "9300000000", "9223372036854775807"}) {
        SCOPED_TRACE(huge);
        // A signed 64-bit count of nanoseconds ends at about 9223372036 seconds, so 9300000000 is
        // just past it and a plain conversion would overflow. The other two are the largest
        // unsigned and signed 64-bit integers.
        const auto t = storage::parse_s3_expiration(huge);
        ASSERT_TRUE(t.has_value());
        EXPECT_GT(*t, clock::now() + std::chrono::hours(24 * 365 * 100));
    }
}

TEST(s3_connection, connection_lifetime_table)
{
    // Numbers are held between 1 and 24: 0 and -3 give 1, 36 gives 24. Unset, empty or non-numeric
    // text gives the default of 2, and so does a number too large to parse, which is not cut down
    // to 24. Leading blanks are skipped and text after the digits is ignored, so "5h" gives 5.
    const std::pair<const char*, int> cases[] = {{nullptr, 2}, {"", 2},    {"0", 1},           {"-3", 1}, {"36", 24},
                                                 {"5h", 5},    {"abc", 2}, {"99999999999", 2}, {" 7", 7}};
    for (const auto& [text, hours] : cases) {
        SCOPED_TRACE(text == nullptr ? "unset" : text);
        EXPECT_EQ(storage::parse_connection_lifetime_hours(text), hours);
    }
}

TEST(s3_connection, roots_and_keys_follow_one_rule)
{
    struct key_case {
        std::string root;
        std::string path;
        std::string bucket;
        std::string key;
    };
    // The first segment of the root is the bucket and the rest becomes the key prefix. Runs of
    // slashes shrink to one and a leading slash of the path is dropped, so "bkt/a/" with "/x//y"
    // gives "a/x/y". A root without a prefix adds no slash in front of the key, and an empty path
    // leaves the prefix with its closing slash, "a/".
    const key_case cases[] = {
        {"bkt/ds", "chunks/7", "bkt", "ds/chunks/7"},
        {"bkt/ds/", "chunks/7", "bkt", "ds/chunks/7"},
        {"bkt", "chunks/7", "bkt", "chunks/7"},
        {"bkt/", "/x", "bkt", "x"},
        {"bkt/a/", "/x//y", "bkt", "a/x/y"},
        {"bkt//a//b", "c", "bkt", "a/b/c"},
        {"bkt/a", "", "bkt", "a/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " + " + c.path);
        const auto where = storage::split_s3_root(c.root);
        EXPECT_EQ(where.bucket, c.bucket);
        EXPECT_EQ(storage::s3_key(where, c.path), c.key);
    }
}

TEST(s3_connection, user_information_in_the_root_is_refused_without_repeating_it)
{
    // A colon in the bucket part is enough for a refusal even without an @, and so is a user name
    // without a password.
    for (const char* root : {"AKID:SECRETVALUE@bkt/ds", "AKID:SECRETVALUE/ds", "user@bkt/ds"}) {
        SCOPED_TRACE(root);
        try {
            (void)storage::split_s3_root(root);
            ADD_FAILURE() << "accepted";
        } catch (const storage::s3_credentials_in_url& e) {
            // The exception text must leave out both halves of the pair, since such texts tend to
            // end up in logs.
            EXPECT_EQ(std::string(e.what()).find("SECRETVALUE"), std::string::npos);
            EXPECT_EQ(std::string(e.what()).find("AKID"), std::string::npos);
        }
    }
}

TEST(s3_connection, etag_quotes_are_removed_everywhere)
{
    EXPECT_EQ(storage::strip_quotes("\"abc\""), "abc");
    // Quotes inside the text go as well, not just a surrounding pair.
    EXPECT_EQ(storage::strip_quotes("a\"b\"c"), "abc");
    EXPECT_EQ(storage::strip_quotes(""), "");
}

// Environment changes of one test, undone newest first.
class scoped_environment {
public:
    // Each call adds a change on top of the earlier ones, so a name may be set repeatedly within a
    // test; the newest value counts until the destructor runs.
    void set(const char* name, const std::string& value)
    {
        changes_.push_back(std::make_unique<test_support::scoped_env>(name, value));
    }
    // Passing nullopt removes the variable, which is not the same as setting it to an empty
    // string. This also adds a change; it does not take back an earlier set.
    void unset(const char* name) { changes_.push_back(std::make_unique<test_support::scoped_env>(name, std::nullopt)); }
    ~scoped_environment()
    {
        // The order in which a vector destroys its elements is not specified, hence the explicit
        // loop from the back. If a name was set twice, undoing the older change first would let
        // the newer one put back the value in between.
        while (!changes_.empty()) {
            changes_.pop_back();
        }
    }

private:
    std::vector<std::unique_ptr<test_support::scoped_env>> changes_;
};

// Keeps the machine's own AWS setup from deciding which credentials are picked. AWS_REGION,
// AWS_ENDPOINT_URL_S3 and AWS_CA_BUNDLE are not cleared here; the tests about them handle these
// row by row.
class s3_credential_choice : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                 "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "MORVENIC_AWS_ALLOW_IMDS_FALLBACK",
                                 "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL"}) {
            env_.unset(name);
        }
        // Keeps the default credential chain from asking the instance metadata service, which
        // would make the tests depend on the host.
        env_.set("AWS_EC2_METADATA_DISABLED", "true");
        env_.set("HOME", dir_.path().string());
        env_.set("AWS_CONFIG_FILE", (dir_.path() / "config").string());
        env_.set("AWS_SHARED_CREDENTIALS_FILE", (dir_.path() / "credentials").string());
        // The stream is a temporary, so the file is written out and closed by the end of this
        // statement, before a test reads it. Only the credentials file is created; the config path
        // names a file that does not exist.
        std::ofstream(dir_.path() / "credentials") << "[dev]\naws_access_key_id = AKIDDEV\n"
                                                      "aws_secret_access_key = dev-secret\n";
    }

    // Declared before env_ and therefore destroyed after it: the variables stop pointing into the
    // directory before it is removed.
    test_support::temp_dir dir_;
    scoped_environment env_;
};

TEST_F(s3_credential_choice, settings_pick_the_source)
{
    using namespace s3_client;
    {
        SCOPED_TRACE("named profile wins over keys");
        // The variable names a profile that the files lack, so reading AKIDDEV below shows that
        // the profile_name setting beats it.
        env_.set("AWS_PROFILE", "other");
        const auto p =
            storage::make_s3_credentials_provider({{"profile_name", "dev"}, {"access_key", "A"}, {"secret_key", "S"}});
        ASSERT_NE(dynamic_cast<profile_credentials*>(p.get()), nullptr);
        EXPECT_EQ(p->get().access_key_id, "AKIDDEV");
        // env_ lives for the whole test, so each block removes what it set; otherwise the next
        // block would choose its source with these values still present.
        env_.unset("AWS_PROFILE");
    }
    {
        SCOPED_TRACE("explicit keys, the first key of each pair present wins");
        // Being present is what counts for the token, not having a value: the empty session_token
        // hides aws_session_token, so the result is "" and not "T".
        const auto p = storage::make_s3_credentials_provider(
            {{"secret_key", "S"}, {"aws_access_key_id", "A"}, {"session_token", ""}, {"aws_session_token", "T"}});
        ASSERT_NE(dynamic_cast<static_credentials*>(p.get()), nullptr);
        const auto c = p->get();
        EXPECT_EQ(c.access_key_id, "A");
        EXPECT_EQ(c.secret_access_key, "S");
        EXPECT_EQ(c.session_token, "");
    }
    {
        SCOPED_TRACE("a key id without a secret falls to the role");
        const auto p = storage::make_s3_credentials_provider({{"access_key", "A"}, {"role_arn", "arn:r"}});
        EXPECT_NE(dynamic_cast<assume_role_credentials*>(p.get()), nullptr);
    }
    {
        SCOPED_TRACE("a load frequency that is no number fails");
        EXPECT_THROW(storage::make_s3_credentials_provider({{"role_arn", "arn:r"}, {"aws_load_frequency", "twelve"}}),
                     std::invalid_argument);
    }
    {
        SCOPED_TRACE("profile from the environment with keys in the files");
        env_.set("AWS_PROFILE", "dev");
        // Unlike an empty session_token, an empty profile_name counts as not given, which lets
        // AWS_PROFILE decide.
        const auto p = storage::make_s3_credentials_provider({{"profile_name", ""}});
        ASSERT_NE(dynamic_cast<profile_credentials*>(p.get()), nullptr);
        env_.unset("AWS_PROFILE");
    }
    {
        SCOPED_TRACE("keys from the environment");
        env_.set("AWS_ACCESS_KEY_ID", "AKIDENV");
        env_.set("AWS_SECRET_ACCESS_KEY", "env-secret");
        const auto p = storage::make_s3_credentials_provider({});
        ASSERT_NE(dynamic_cast<environment_credentials*>(p.get()), nullptr);
        EXPECT_EQ(p->get().access_key_id, "AKIDENV");
        // Leaves the key id alone in the environment; half a pair must not select
        // environment_credentials.
        env_.unset("AWS_SECRET_ACCESS_KEY");
        SCOPED_TRACE("only the key id: the default chain");
        EXPECT_NE(dynamic_cast<credentials_chain*>(storage::make_s3_credentials_provider({}).get()), nullptr);
        env_.unset("AWS_ACCESS_KEY_ID");
    }
}

TEST_F(s3_credential_choice, unreadable_web_identity_is_refused_with_its_settings_named)
{
    env_.set("AWS_ROLE_ARN", "arn:aws:iam::1:role/r");
    env_.set("AWS_WEB_IDENTITY_TOKEN_FILE", (dir_.path() / "missing-token").string());
    // STS is never asked: the token cannot be read.
    env_.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9");
    // The refusal comes while the provider is being made, not at the first request for
    // credentials.
    try {
        (void)storage::make_s3_credentials_provider({});
        ADD_FAILURE() << "accepted";
    } catch (const storage::aws_web_identity_unavailable& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("AWS_ROLE_ARN=arn:aws:iam::1:role/r"), std::string::npos) << text;
        EXPECT_NE(text.find("missing-token"), std::string::npos);
        // The message names the way out as well as the settings that led to the refusal.
        EXPECT_NE(text.find("set MORVENIC_AWS_ALLOW_IMDS_FALLBACK=1"), std::string::npos);
        // The role is also available as a parameter, so callers need not parse the text.
        EXPECT_EQ(e.parameters().at("roleArn"), "arn:aws:iam::1:role/r");
    }
    // The switch is matched without regard to case, and with it on the unreadable token leads to a
    // fallback chain instead of an exception.
    for (const char* allowed : {"TRUE", "1", "Yes"}) {
        SCOPED_TRACE(allowed);
        env_.set("MORVENIC_AWS_ALLOW_IMDS_FALLBACK", allowed);
        EXPECT_NE(
            dynamic_cast<storage::web_identity_credentials_chain*>(storage::make_s3_credentials_provider({}).get()),
            nullptr);
    }
    env_.set("MORVENIC_AWS_ALLOW_IMDS_FALLBACK", "on");
    // "on" is not an accepted spelling. The refusal also shows that the variable is read on each
    // call, since the values before it were accepted.
    EXPECT_THROW(storage::make_s3_credentials_provider({}), storage::aws_web_identity_unavailable);
}

TEST_F(s3_credential_choice, endpoint_and_region_precedence)
{
    struct endpoint_case {
        const char* name;
        storage::s3_settings settings;
        // For the three env_ fields a null pointer means that the variable is removed for the row.
        const char* env_s3;
        const char* env_any;
        const char* env_region;
        std::string endpoint;
        std::string region;
    };
    // An endpoint_url setting decides even when empty, then AWS_ENDPOINT_URL_S3, then
    // AWS_ENDPOINT_URL. For the region, empty settings are skipped, any filled one beats
    // AWS_REGION, and with a custom endpoint and no region at all the result is us-east-1.
    const endpoint_case cases[] = {
        {"an empty endpoint setting turns the environment off",
         {{"endpoint_url", ""}, {"region", "r1"}},
         "http://127.0.0.1:1",
         "http://127.0.0.1:2",
         nullptr,
         "",
         "r1"},
        {"the S3 variable before the general one",
         {{"region_name", "r2"}},
         "http://127.0.0.1:1",
         "http://127.0.0.1:2",
         nullptr,
         "http://127.0.0.1:1",
         "r2"},
        {"the general variable",
         {{"region_name", "r2"}},
         nullptr,
         "http://127.0.0.1:2",
         nullptr,
         "http://127.0.0.1:2",
         "r2"},
        {"an empty region_name falls to aws_region",
         {{"endpoint_url", "http://127.0.0.1:3"}, {"region_name", ""}, {"aws_region", "eu-west-1"}},
         nullptr,
         nullptr,
         "ignored",
         "http://127.0.0.1:3",
         "eu-west-1"},
        {"AWS_REGION after the settings",
         {{"endpoint_url", "http://127.0.0.1:3"}},
         nullptr,
         nullptr,
         "ap-south-1",
         "http://127.0.0.1:3",
         "ap-south-1"},
        {"a store of another make without a region asks nobody",
         {{"endpoint_url", "http://127.0.0.1:3"}},
         nullptr,
         nullptr,
         nullptr,
         "http://127.0.0.1:3",
         "us-east-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one row only, so its variables are undone before the next row sets its own.
        scoped_environment env;
        for (const auto& [name, value] :
             {std::pair{"AWS_ENDPOINT_URL_S3", c.env_s3}, std::pair{"AWS_ENDPOINT_URL", c.env_any},
              std::pair{"AWS_REGION", c.env_region}}) {
            if (value == nullptr) {
                env.unset(name);
            } else {
                env.set(name, value);
            }
        }
        // The call below writes into the settings, so each row works on a copy of its constant
        // table entry.
        auto settings = c.settings;
        // Explicit keys settle the credentials, so a row differs only in endpoint and region.
        settings["access_key"] = "A";
        settings["secret_key"] = "S";
        settings["expiration"] = "1700000000";
        const auto built = storage::make_s3_client("bkt/ds", settings);
        EXPECT_EQ(built.client->configuration().endpoint, c.endpoint);
        EXPECT_EQ(built.client->configuration().region, c.region);
        // The chosen region is written back under region_name whatever its source; in the
        // aws_region row it replaces the empty value with "eu-west-1".
        EXPECT_EQ(settings.at("region_name"), c.region);
        EXPECT_EQ(built.credentials_expiration,
                  std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    }
}

TEST_F(s3_credential_choice, certificate_settings)
{
    struct ca_case {
        const char* name;
        storage::s3_settings settings;
        const char* bundle;
        std::string file;
        std::string path;
    };
    const ca_case cases[] = {
        {"settings", {{"ca_file", "/f.pem"}, {"ca_path", "/dir"}}, nullptr, "/f.pem", "/dir"},
        {"AWS_CA_BUNDLE replaces the file, the path stays",
         {{"ca_file", "/f.pem"}, {"ca_path", "/dir"}},
         "/bundle.pem",
         "/bundle.pem",
         "/dir"},
        {"only a path", {{"ca_path", "/dir"}}, nullptr, "", "/dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_environment env;
        if (c.bundle != nullptr) {
            env.set("AWS_CA_BUNDLE", c.bundle);
        } else {
            env.unset("AWS_CA_BUNDLE");
        }
        s3_client::transport_settings t;
        // Starts from false so that the check below proves that applying the settings turns
        // verification on, and not just that it is on by default.
        t.verify_peer = false;
        storage::apply_s3_ca_settings(t, c.settings);
        EXPECT_EQ(t.ca_file, c.file);
        EXPECT_EQ(t.ca_path, c.path);
        EXPECT_TRUE(t.verify_peer);
    }
    scoped_environment env;
    env.unset("AWS_CA_BUNDLE");
    // SSL_CERT_FILE supplies the file when neither the settings nor AWS_CA_BUNDLE do. The
    // credentials file serves only as a path that exists.
    env.set("SSL_CERT_FILE", (dir_.path() / "credentials").string());
    s3_client::transport_settings t;
    storage::apply_s3_ca_settings(t, {});
    EXPECT_EQ(t.ca_file, (dir_.path() / "credentials").string());
}

TEST(s3_credentials, ini_files_and_process_documents)
{
    // Blanks around keys and values are trimmed, and a pair is split at its first equals sign, so
    // "b=2=3" gives "2=3". Comments and lines without an equals sign are skipped without an error,
    // and the section name keeps its "profile " prefix.
    const auto sections = s3_client::parse_ini("# c\n[default]\n a = 1 \n[profile x]\nb=2=3\nnot a pair\n");
    EXPECT_EQ(sections.at("default").at("a"), "1");
    EXPECT_EQ(sections.at("profile x").at("b"), "2=3");
    const auto c = s3_client::credentials_from_process_json(
        R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"2030-01-01T00:00:00Z"})");
    EXPECT_EQ(c.access_key_id, "A");
    EXPECT_TRUE(c.expiration.has_value());
    // A document without the secret key is an error, not a half-filled result. The exception's
    // class is left open here and for text that is not JSON.
    EXPECT_ANY_THROW(s3_client::credentials_from_process_json(R"({"AccessKeyId":"A"})"));
    EXPECT_ANY_THROW(s3_client::credentials_from_process_json("not json"));
}

} // namespace
