/*
 * Runs the HTTP client against small servers on the loopback interface and compares what the
 * caller gets with what the server recorded. The tests cover a full round trip, the framing of
 * bodies by method, redirects, failures of the transport, and requests refused before sending. The
 * last two need no server: they check URL encoding and the header map's disregard for case. A
 * server is given its replies up front, and requests() is read after the call has returned.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/exceptions.hpp"
#include "http/perform.hpp"
#include "http/url_encode.hpp"
#include "support/await_promise.hpp"
#include "support/loopback_http_server.hpp"

namespace {

using test_support::loopback_http_server;

TEST(http_client, round_trip_carries_method_target_headers_and_body_both_ways)
{
    loopback_http_server server({{201, "created", {{"X-Reply", "yes"}}}});
    http::request r;
    r.method = http::method::post;
    r.url = server.url() + "/a/b%20c?d=e";
    r.headers = {{"Authorization", "Bearer secret"}, {"X-Empty", ""}, {"content-type", "application/json"}};
    // 1,048,577 bytes, one more than 1 MiB, so that the check of the Expect header below is made
    // with a large body.
    r.body = std::string((std::size_t{1} << 20) + 1, 'x');

    const auto answer = test_support::await(http::perform_async(r));

    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.body, "created");
    // The server sent X-Reply; finding it under two other spellings shows that lookup ignores
    // case. The assertion comes first because at() needs the entry to exist.
    ASSERT_TRUE(answer.headers.contains("x-reply"));
    EXPECT_EQ(answer.headers.at("X-REPLY"), "yes");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/a/b%20c?d=e");
    EXPECT_EQ(seen[0].body, r.body);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret");
    // A header with an empty value must still be sent. Had it been dropped, the lookup would give
    // nullopt, which does not equal an empty string.
    EXPECT_EQ(seen[0].header("X-Empty"), "");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // A large body must not make the transport wait for "100 Continue".
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

TEST(http_client, each_method_is_sent_as_itself_and_bodies_only_where_they_belong)
{
    struct row {
        http::method method;
        std::string body;
        std::string sent_method;
        // With nullopt the header must be absent, which differs from "0": an empty POST still
        // announces its length, while GET and DELETE announce none.
        std::optional<std::string> sent_content_length;
    };
    const row table[] = {
        {http::method::get, "", "GET", std::nullopt},
        {http::method::del, "", "DELETE", std::nullopt},
        {http::method::put, "p", "PUT", "1"},
        {http::method::post, "", "POST", "0"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(std::string(http::method_name(t.method)));
        // A new server for each row keeps the recorded requests down to the one under test.
        loopback_http_server server({{404, "missing"}});
        http::request r;
        r.method = t.method;
        r.url = server.url() + "/x";
        r.body = t.body;
        const auto answer = http::perform(r);
        // Error statuses are answers, not failures, at this layer.
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "missing");
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, t.sent_method);
        EXPECT_EQ(seen[0].header("Content-Length"), t.sent_content_length);
        EXPECT_EQ(seen[0].body, t.body);
        // Without a Content-Type header none is invented.
        EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
    }
}

TEST(http_client, redirects_are_returned_not_followed)
{
    // The redirect points to this second server. If the client followed it, the request would be
    // recorded here, possibly with the Authorization header meant for the first server.
    loopback_http_server elsewhere;
    loopback_http_server server({{302, "", {{"Location", elsewhere.url() + "/stolen"}}}});
    http::request r;
    r.url = server.url() + "/start";
    r.headers = {{"Authorization", "Bearer secret"}};
    const auto answer = http::perform(r);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(http_client, transport_failures_fail_with_the_transports_message)
{
    http::request refused;
    refused.url = "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port()) + "/x";

    // A listener that never accepts: the request goes out, no answer comes.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one; getsockname then writes the chosen port back
    // into the address for use in the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    http::request unanswered;
    unanswered.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
    // Nothing else ends this request, so the short limit keeps the test from hanging.
    unanswered.timeout = std::chrono::milliseconds(300);

    loopback_http_server big({{200, std::string(100, 'b')}});
    http::request too_large;
    too_large.url = big.url() + "/x";
    // The server answers with 100 bytes, ten times what this request allows.
    too_large.max_response_bytes = 10;

    const std::vector<std::pair<http::request, std::string>> table = {
        {refused, "Couldn't connect"},
        {unanswered, "imed out"},
        {too_large, "larger than 10 bytes"},
    };
    for (const auto& [request, expected] : table) {
        SCOPED_TRACE(request.url);
        const auto text = test_support::failure_text<http::request_failed>(http::perform_async(request));
        // Whatever the cause, the message must also name the method and the URL. GET is expected
        // because no request in the table sets a method.
        EXPECT_NE(text.find("Method failed: GET resource: " + request.url), std::string::npos) << text;
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
    ::close(silent);
}

TEST(http_client, unsafe_requests_are_refused_before_anything_is_sent)
{
    // The rows built on this server's URL could really reach it, so a request that slipped through
    // the checks would be recorded and fail the last expectation.
    loopback_http_server server;
    const auto base = server.url();
    struct row {
        std::string url;
        http::header_map headers;
    };
    // The rows cover a wrong or absent scheme, a space or line break in the URL, a line break in a
    // header value, and a space or colon in a header name. A line break let through would end the
    // header line and begin another one.
    const row table[] = {
        {"ftp://127.0.0.1/x", {}},
        {"file:///etc/passwd", {}},
        {"127.0.0.1/x", {}},
        {base + "/a b", {}},
        {base + "/x\r\nInjected: 1", {}},
        {base + "/x", {{"X-Header", "v\r\nInjected: 1"}}},
        {base + "/x", {{"Bad Name", "v"}}},
        {base + "/x", {{"Bad:Name", "v"}}},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.url);
        http::request r;
        r.url = t.url;
        r.headers = t.headers;
        const auto text = test_support::thrown_text<http::invalid_request>([&] { (void)http::perform(r); });
        EXPECT_EQ(text.find("Injected"), std::string::npos) << "header values stay out of messages";
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(http_client, url_encode_leaves_only_unreserved_characters)
{
    // Encoding goes byte by byte, so the two UTF-8 bytes of one accented letter become two
    // escapes. The explicit length of 2 keeps the leading NUL, at which a plain C string would
    // end.
    const std::pair<std::string, std::string> table[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"org/ds", "org%2Fds"},
        {"?&=#%+", "%3F%26%3D%23%25%2B"},
        {"..", ".."},
        {std::string("\0\x7f", 2), "%00%7F"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto& [text, encoded] : table) {
        EXPECT_EQ(http::url_encode(text), encoded) << text;
    }
}

TEST(http_client, header_names_are_one_entry_whatever_their_case)
{
    http::header_map headers{{"Content-Type", "a"}};
    // The key differs only in case, so this must replace the value and keep the first entry, not
    // add a second one.
    headers.insert_or_assign("content-type", "b");
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.at("CONTENT-TYPE"), "b");
}

} // namespace
