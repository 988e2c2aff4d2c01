#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto_gate.hpp"
#include "base/exception.hpp"
#include "http/exceptions.hpp"
#include "http/perform.hpp"
#include "support/loopback_http_server.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* exiting_text = "The process is exiting: cryptographic functions are no longer available.";

// A loopback port whose connections the kernel completes and nobody ever
// reads: a request or a TLS handshake sent there waits for its time limit.
class silent_port {
public:
    silent_port()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("silent port: socket, bind or listen failed");
        }
        port_ = ntohs(address.sin_port);
    }
    silent_port(const silent_port&) = delete;
    silent_port& operator=(const silent_port&) = delete;
    ~silent_port() { ::close(fd_); }

    std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_) + "/x"; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// What a transfer ended with: "ok", the exit's refusal, or another error.
std::string outcome_of(const http::request& r)
{
    try {
        (void)http::perform(r);
        return "ok";
    } catch (const http::exception& e) {
        return std::string("transport error: ") + e.what();
    } catch (const base::exception& e) {
        return e.what() == std::string(exiting_text) ? "exiting" : std::string("other error: ") + e.what();
    }
}

// Runs in a child process of its own, since the gate closes once per
// process. Returns the faults found, one a line.
std::string transfers_across_the_closing()
{
    std::string faults;
    const auto expect = [&faults](bool holds, const std::string& what) {
        if (!holds) {
            faults += what + "\n";
        }
    };
    const silent_port silent;
    test_support::loopback_http_server live;

    // The gate still open: a transfer runs as usual.
    http::request plain;
    plain.url = live.url() + "/before";
    expect(outcome_of(plain) == "ok", "a transfer before the closing failed");

    // Waiting on the network, for a response and for a TLS handshake.
    std::vector<std::future<std::string>> waiting;
    for (const char* scheme : {"http", "https", "http", "https"}) {
        http::request r;
        r.url = silent.url(scheme);
        r.timeout = 30s;
        waiting.push_back(std::async(std::launch::async, [r] { return outcome_of(r); }));
    }
    std::this_thread::sleep_for(300ms);
    for (auto& w : waiting) {
        expect(w.wait_for(0s) == std::future_status::timeout, "a transfer to the silent port ended by itself");
    }

    const auto start = std::chrono::steady_clock::now();
    base::close_crypto_gate();
    const auto closing = std::chrono::steady_clock::now() - start;
    // The waiting transfers left the gate before the closing gave up on them
    // (it waits 2 s at most), and end at once.
    for (auto& w : waiting) {
        expect(w.wait_for(500ms) == std::future_status::ready, "a stopped transfer did not end");
    }
    expect(closing < 1900ms,
           "the closing waited " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(closing).count()) +
               " ms for the transfers");
    for (auto& w : waiting) {
        const std::string got = w.get();
        expect(got == "exiting", "a stopped transfer ended with: " + got);
    }

    // A transfer after the closing never reaches the network.
    http::request late;
    late.url = live.url() + "/after";
    const std::string got = outcome_of(late);
    expect(got == "exiting", "a transfer after the closing ended with: " + got);
    expect(live.requests().size() == 1, "a transfer after the closing reached the server");
    return faults;
}

TEST(transfer_at_exit, the_closing_stops_waiting_transfers_and_refuses_new_ones)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string faults = transfers_across_the_closing();
            std::fputs(faults.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(faults.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

} // namespace
