/*
 * Opens datasets through storage while a loopback server plays the platform, and checks both what
 * is opened and what was sent. The fixture installs the platform client into storage and, after
 * the test, removes it and deals with the holder's endpoint. A test starts a server with scripted
 * answers, calls use() to point the holder at it, and only then opens a dataset or asks for a
 * client. The platform's answer names the real storage and the granted mode, or becomes an error
 * delivered through the promise. Afterwards the server's recorded requests show the targets,
 * headers and number of attempts.
 */
#include "backend/storage_platform.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "backend/backend.hpp"
#include "backend/errors.hpp"
#include "backend/token.hpp"
#include "http/exceptions.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "support/await_promise.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::await;
using test_support::failure_text;

// Points the process-wide platform client at a loopback server for one test
// and serves storage's platform requests with it.
class platform_on_loopback : public testing::Test {
protected:
    void SetUp() override
    {
        // Read before the test body can call use(), which overwrites the holder's endpoint.
        previous_ = backend::endpoint_holder().endpoint();
        backend::install_storage_platform();
    }
    void TearDown() override
    {
        // Undoes install_storage_platform(), so later tests in the process do not find this
        // platform client in storage.
        storage::set_platform_client(nullptr);
        // An empty text means there was no endpoint to go back to, so the client is released.
        // Otherwise setting the earlier endpoint makes a fresh client for it.
        if (previous_.empty()) {
            backend::endpoint_holder().release_client();
        } else {
            backend::endpoint_holder().set_endpoint(previous_);
        }
    }
    // Call this for every new server and before asking for a client: a client obtained earlier
    // keeps the endpoint it was made with.
    void use(const test_support::loopback_http_server& server)
    {
        backend::endpoint_holder().set_endpoint(server.url());
    }

    // Tests begin with no provider, organisation or token in the environment. These members
    // outlive both the test body and TearDown, so a scoped_env inside a test is undone first and
    // the values are put back in the right order.
    test_support::scoped_env provider_{"TALLOWMERE_AUTH_PROVIDER", std::nullopt};
    test_support::scoped_env org_env_{"TALLOWMERE_ORG_ID", std::nullopt};
    test_support::scoped_env token_env_{"TALLOWMERE_TOKEN", std::nullopt};

private:
    std::string previous_;
};

// Copies the bytes, because the view points into a buffer that is often a temporary returned by
// await and gone at the end of the statement.
std::string text_of(const base::read_buffer& b)
{
    return std::string(b.as_string_view());
}

TEST_F(platform_on_loopback, tw_dataset_opens_the_storage_the_platform_names)
{
    test_support::temp_dir dir;
    std::filesystem::create_directories(dir.path() / "data" / ".queries" / "v1");
    std::ofstream(dir.path() / "data" / "object.bin") << "stored bytes";
    std::ofstream(dir.path() / "data" / ".queries" / "v1" / "view.bin") << "view bytes";
    // The path has no trailing slash, and the mode "r" grants reading only; both matter to the
    // checks below.
    const auto answer =
        R"({"path": ")" + dir.root() + R"(data", "repo_type": "file", "creds": {"k": "v"}, "mode": "r"})";
    test_support::loopback_http_server server({{200, answer}});
    use(server);

    test_support::scoped_env org_env("TALLOWMERE_ORG_ID", "org-from-env");
    auto r = await(storage::open_dataset_reader({"tw://org/ds/", ""}, {{"token", "tok"}}));
    // The reader's url gains the slash the answer left out: a path ending in "data" becomes
    // "data/".
    EXPECT_EQ(r->url(), dir.root() + "data/");
    EXPECT_EQ(text_of(await(r->get("object.bin", {}, {}))), "stored bytes");

    // The ".queries/v1/" part is not sent to the platform. It is appended to the path the platform
    // returns, so the platform sees the same target as for the plain dataset.
    auto viewed = await(storage::open_dataset_reader({"vek://org/ds/.queries/v1/", "3"}, {{"token", "tok"}}));
    EXPECT_EQ(viewed->url(), dir.root() + "data/.queries/v1/");
    EXPECT_EQ(text_of(await(viewed->get("view.bin", {}, {}))), "view bytes");

    // The platform granted reading only.
    EXPECT_EQ(failure_text<client::read_only_error>(storage::open_dataset_writer({"tw://org/ds/", ""}, {})),
              "You don't have access to write to this dataset.");

    const auto seen = server.requests();
    // The writer is refused only once the answer's mode is known, so its request is sent too and
    // makes the third.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    // The organisation is called "org" and the dataset "ds", which is why the words appear twice
    // in the target. A reader asks for mode=r.
    EXPECT_EQ(seen[0].target, "/api/org/org/ds/ds/creds?no_cache=True&mode=r");
    EXPECT_EQ(seen[1].target, "/api/org/org/ds/ds/creds?no_cache=True&mode=r");
    EXPECT_EQ(seen[2].target, "/api/org/org/ds/ds/creds?no_cache=True") << "a writer asks for no mode";
    for (const auto& request : seen) {
        EXPECT_EQ(request.header("X-Tallowmere-Provider-Type"), "tallowmere");
        EXPECT_EQ(request.header("Tallowmere-Api-Version"), "2024-10-01");
        EXPECT_EQ(request.header("X-Tallowmere-Org-Id"), "org-from-env");
    }
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
}

TEST_F(platform_on_loopback, platform_refusals_fail_the_promise_with_their_class)
{
    struct row {
        int status;
        std::string body;
        std::string expected;
    };
    // The status picks the class and the body supplies the message. A JSON string loses its
    // quotes, while an object is written out again in compact form, so the space after the colon
    // in the 401 body is gone. The last row is valid JSON with a number where the path should be
    // text, and fails with an error outside the named classes.
    const row table[] = {
        {404, R"("no such dataset")", "not found: no such dataset"},
        {401, R"({"description": "bad token"})", "authentication: {\"description\":\"bad token\"}"},
        {403, R"("forbidden")", "authorization: forbidden"},
        // A refusal whose body is not JSON is reported as such.
        {403, "forbidden", "not json: The body of the response is not valid json."},
        {200, "not json", "not json: The body of the response is not valid json."},
        {200, R"({"path": 3, "repo_type": "file"})", "other"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.body);
        test_support::loopback_http_server server({{t.status, t.body}});
        use(server);
        auto opened = storage::open_dataset_reader({"tw://org/ds/", ""}, {{"token", "tok"}});
        std::string got;
        try {
            await(std::move(opened));
            // Reached only when the opening succeeds. No row expects this text, so an unexpected
            // success fails the comparison.
            got = "opened";
        } catch (const backend::not_found_error& e) {
            got = std::string("not found: ") + e.what();
        } catch (const backend::authentication_error& e) {
            got = std::string("authentication: ") + e.what();
        } catch (const backend::authorization_error& e) {
            got = std::string("authorization: ") + e.what();
        } catch (const http::body_is_not_json& e) {
            // Handlers are tried from top to bottom, so the general std::exception one has to stay
            // last or it would hide the classes above it.
            got = std::string("not json: ") + e.what();
        } catch (const std::exception&) {
            got = "other";
        }
        EXPECT_EQ(got, t.expected);
        // A refusal is not retried when a dataset is opened, not even a 404, unlike the storage
        // lookup tested further down.
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // No server at all: the HTTP layer's error, through the promise.
    backend::endpoint_holder().set_endpoint("http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port()));
    EXPECT_ANY_THROW(await(storage::open_dataset_reader({"tw://org/ds/", ""}, {{"token", "tok"}})));
}

TEST_F(platform_on_loopback, dataset_and_storage_requests_carry_their_paths_and_headers)
{
    test_support::loopback_http_server server({{200, R"({"repo_type": "s3", "creds": {}})"}});
    use(server);
    auto c = backend::current_or_new_client();
    // Set after the client was made, yet its value appears in the headers below: the organisation
    // is read when a request is built, not when the client is created.
    test_support::scoped_env org_env("TALLOWMERE_ORG_ID", "env-org");
    // The trailing slash of "d/" is dropped, so this and the next call reach the same dataset
    // path.
    await(c->get_dataset_credentials("o", "d/", "t", "", ""));
    await(c->get_dataset_credentials("o", "d", "t", "r", "override"));
    await(c->get_dataset_credentials("o", "", "t", "", ""));
    await(c->get_storage_credentials("o", "key", "t", 1, ""));
    // Five attempts are allowed, but the first one succeeds, so the server sees one request.
    await(c->get_storage_credentials("o", "key", "t", 5, "given"));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 5u);
    struct row {
        std::string target;
        std::optional<std::string> org_header;
    };
    // Dataset requests fall back to the environment's organisation when none is passed, and a
    // passed one wins. Storage requests have no such fallback: with an empty argument the header
    // is absent, which nullopt stands for. An empty dataset name is not rejected and leaves two
    // slashes in a row.
    const row expected[] = {
        {"/api/org/o/ds/d/creds?no_cache=True", "env-org"}, {"/api/org/o/ds/d/creds?no_cache=True&mode=r", "override"},
        {"/api/org/o/ds//creds?no_cache=True", "env-org"},  {"/api/org/o/storage/name?query=key", std::nullopt},
        {"/api/org/o/storage/name?query=key", "given"},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].target, expected[i].target);
        EXPECT_EQ(seen[i].header("X-Tallowmere-Org-Id"), expected[i].org_header);
        EXPECT_EQ(seen[i].header("Authorization"), "Bearer t");
    }
}

TEST_F(platform_on_loopback, storage_lookup_sends_the_organisation_and_the_key_percent_encoded)
{
    test_support::loopback_http_server server({{200, R"({"repo_type": "s3", "creds": {}})"}});
    use(server);
    auto c = backend::current_or_new_client();
    struct row {
        std::string org;
        std::string key;
        std::string target;
    };
    // The key stays a single query value: in "k&x=1" the "&" becomes %26 and the "=" becomes %3D,
    // so no second parameter x appears. A space turns into %20, not "+". In the organisation "/"
    // becomes %2F, which keeps "o/../admin" one path segment. Letters, digits and "-", "_", ".",
    // "~" pass unchanged, and an empty key still sends "query=".
    const row table[] = {
        {"o", "k&x=1", "/api/org/o/storage/name?query=k%26x%3D1"},
        {"o", "my key", "/api/org/o/storage/name?query=my%20key"},
        {"o", "a#b?c", "/api/org/o/storage/name?query=a%23b%3Fc"},
        {"o/../admin", "plain-key_1.x~", "/api/org/o%2F..%2Fadmin/storage/name?query=plain-key_1.x~"},
        {"o", "", "/api/org/o/storage/name?query="},
    };
    for (const auto& t : table) {
        await(c->get_storage_credentials(t.org, t.key, "t", 1, ""));
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), std::size(table));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(table[i].key);
        EXPECT_EQ(seen[i].target, table[i].target);
    }
}

TEST_F(platform_on_loopback, storage_lookup_retries_up_to_five_attempts_unless_asked_for_one)
{
    struct row {
        std::int32_t attempts;
        std::size_t requests;
    };
    // The number is not taken literally: 1 means a single attempt, while 3 leads to five just as 5
    // does.
    for (const auto& t : {row{1, 1}, row{5, 5}, row{3, 5}}) {
        SCOPED_TRACE(t.attempts);
        // The one scripted 404 is repeated for each attempt. A new server for every row starts the
        // request count at zero.
        test_support::loopback_http_server server({{404, R"("missing")"}});
        use(server);
        // When the attempts run out, the caller gets the platform's refusal itself, with the text
        // of its body.
        EXPECT_EQ(failure_text<backend::not_found_error>(
                      backend::current_or_new_client()->get_storage_credentials("o", "k", "t", t.attempts, "")),
                  "missing");
        EXPECT_EQ(server.requests().size(), t.requests);
    }
    // A later success ends the attempts.
    test_support::loopback_http_server flaky({{404, R"("missing")"}, {404, R"("missing")"}, {200, R"({"a": 1})"}});
    use(flaky);
    const auto answer = await(backend::current_or_new_client()->get_storage_credentials("o", "k", "t", 5, ""));
    EXPECT_EQ(answer["a"].get_int64(), 1);
    // Two refusals and then a success make three requests; the two attempts left over are not
    // used.
    EXPECT_EQ(flaky.requests().size(), 3u);
}

TEST_F(platform_on_loopback, token_comes_from_the_map_then_the_registered_sources_then_the_environment)
{
    const auto answer = R"({"path": "mem://platform-token-test", "repo_type": "mem"})";
    test_support::loopback_http_server server({{200, answer}});
    use(server);
    test_support::scoped_env env("TALLOWMERE_TOKEN", "env-token");
    // The map has no token and no source is registered yet, so the environment's token is used.
    await(storage::open_dataset_reader({"tw://org/ds/", ""}, {}));
    const auto id = backend::add_token_provider([] { return std::string("session-token"); });
    await(storage::open_dataset_reader({"tw://org/ds/", ""}, {}));
    // What counts is that the map has a token entry, not what it holds. A registered source that
    // returns an empty string is passed over, but an empty entry in the map ends the search even
    // though "session-token" is available.
    await(storage::open_dataset_reader({"tw://org/ds/", ""}, {{"token", ""}}));
    // Sources are process-wide, so one left registered would supply its token to later tests.
    backend::remove_token_provider(id);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer env-token");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer session-token");
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer ") << "a token in the map is used even when empty";
}

} // namespace
