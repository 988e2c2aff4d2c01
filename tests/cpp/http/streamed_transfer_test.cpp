/*
 * Checks transfers whose body goes to a callback chunk by chunk instead of into the answer. The
 * callback gets the status with each chunk and decides by its return value whether the transfer
 * goes on. Stopping is reported as a flag and not as an error, whereas an exception thrown by the
 * callback reaches the caller. The last test uses the plain call to check that HEAD carries no
 * body either way.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "http/exceptions.hpp"
#include "http/perform.hpp"
#include "support/loopback_http_server.hpp"

namespace {

using test_support::loopback_http_server;

TEST(http_streamed_transfer, hands_the_body_to_the_receiver_with_its_status)
{
    const std::string body(300'000, 'b');
    loopback_http_server server({{206, body, {{"ETag", "\"t\""}}}});
    http::request r;
    r.url = server.url() + "/x";
    r.headers = {{"Range", "bytes=0-"}};
    std::string received;
    std::vector<std::int32_t> statuses;
    // The body may arrive in any number of chunks, so they are appended and only the joined text
    // is compared.
    const auto got = http::perform_streamed(r, [&](std::int32_t status, std::string_view chunk) {
        statuses.push_back(status);
        received.append(chunk);
        return true;
    });
    EXPECT_EQ(got.answer.status, 206);
    EXPECT_FALSE(got.stopped);
    // The receiver already had the bytes, so the answer holds only the status and headers.
    EXPECT_TRUE(got.answer.body.empty());
    EXPECT_EQ(got.answer.headers.at("etag"), "\"t\"");
    EXPECT_EQ(received, body);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), 206);
}

TEST(http_streamed_transfer, a_receiver_that_stops_ends_the_transfer_without_failing_it)
{
    loopback_http_server server({{200, std::string(300'000, 'b')}});
    http::request r;
    r.url = server.url() + "/x";
    std::size_t calls = 0;
    const auto got = http::perform_streamed(r, [&](std::int32_t, std::string_view) {
        ++calls;
        return false;
    });
    EXPECT_TRUE(got.stopped);
    EXPECT_EQ(got.answer.status, 200);
    // After the first false the receiver must not be called again, even though more of the 300,000
    // bytes may be on their way.
    EXPECT_EQ(calls, 1u);
}

TEST(http_streamed_transfer, an_exception_of_the_receiver_reaches_the_caller)
{
    loopback_http_server server({{200, "abc"}});
    http::request r;
    r.url = server.url() + "/x";
    EXPECT_THROW(
        http::perform_streamed(r, [](std::int32_t, std::string_view) -> bool { throw std::runtime_error("receiver"); }),
        std::runtime_error);
}

TEST(http_streamed_transfer, head_sends_head_and_reads_no_body)
{
    loopback_http_server server({{200, "", {{"X-Size", "7"}}}});
    http::request r;
    r.method = http::method::head;
    r.url = server.url() + "/x";
    // A body set on a HEAD request is dropped without an error, and no Content-Length is sent for
    // it.
    r.body = "ignored";
    const auto got = http::perform(r);
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body.empty());
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "HEAD");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[0].header("Content-Length"), std::nullopt);
}

} // namespace
