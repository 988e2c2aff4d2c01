/*
 * Binds a loopback port in the constructor and answers clients one at a time on a background
 * thread until the destructor stops it. For a connection, that thread reads up to the blank line,
 * parses the head, reads the announced body, then records the request and picks the reply under
 * one lock before sending. A client that has its response can therefore count on its request being
 * in requests(), which copies the record under the same lock. A separate function gives tests a
 * port that refuses connections.
 */
#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: it answers
// each connection's one request with the next scripted response and records
// what it received. Never listens beyond the loopback interface.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct recorded_request {
    std::string method;
    // The request target as sent: path and query.
    std::string target;
    // In the order received; values as sent after the ": " (trailing blanks
    // kept, so "Bearer " stays distinguishable from "Bearer").
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const
    {
        // A linear search in arrival order, so of repeated headers the earliest wins; the others
        // can still be read from the list.
        for (const auto& [key, value] : headers) {
            if (same_name(key, name)) {
                return value;
            }
        }
        return std::nullopt;
    }

    static bool same_name(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Folds only the ASCII letters A to Z, independent of the locale.
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            if (lower(a[i]) != lower(b[i])) {
                return false;
            }
        }
        return true;
    }
};

struct scripted_response {
    using header_list = std::vector<std::pair<std::string, std::string>>;

    scripted_response() = default;
    scripted_response(int s, std::string b, header_list h = {}) : status(s), body(std::move(b)), headers(std::move(h))
    {
    }

    int status = 200;
    std::string body = "{}";
    header_list headers;
};

class loopback_http_server {
public:
    // Answers in script order; the last answer repeats once the script is
    // used up (an empty script answers 200 "{}").
    explicit loopback_http_server(std::vector<scripted_response> script = {}) : script_(std::move(script))
    {
        // Loopback traffic must never be handed to a proxy from the environment.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        // Keeps the script non-empty, which answer() relies on when it computes the last index as
        // size() - 1.
        if (script_.empty()) {
            script_.emplace_back();
        }
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) {
            throw std::runtime_error("loopback server: socket failed");
        }
        const int yes = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, so servers in tests running side by side do
        // not collide. getsockname then writes the chosen port back into the same struct.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("loopback server: bind or listen failed");
        }
        port_ = ntohs(address.sin_port);
        // Started last, when the socket is listening and the script is complete. A throw above
        // leaves no running thread, and a client that connects before the first accept waits in
        // the backlog.
        thread_ = std::thread([this] { serve(); });
    }

    loopback_http_server(const loopback_http_server&) = delete;
    loopback_http_server& operator=(const loopback_http_server&) = delete;

    ~loopback_http_server()
    {
        // serve() sees the flag after at most one 50 ms poll, or once the current connection is
        // done. The socket is closed only after the join, so the thread never polls a closed
        // descriptor.
        stopping_ = true;
        thread_.join();
        ::close(listen_fd_);
    }

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>", without a trailing "/".
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<recorded_request> requests() const
    {
        std::lock_guard lock(mutex_);
        return recorded_;
    }

private:
    void serve()
    {
        while (!stopping_) {
            pollfd waiting{listen_fd_, POLLIN, 0};
            // A bounded wait instead of a blocking accept, so that the stop flag is looked at
            // regularly even when no client comes.
            if (::poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            const int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            // Each receive gives up after 5 seconds. Without this, a client that connects and
            // sends nothing would block the only serving thread, and with it the destructor's
            // join.
            timeval limit{5, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            answer(connection);
            ::close(connection);
        }
    }

    void answer(int connection)
    {
        std::string data;
        std::size_t header_end = std::string::npos;
        // Searches all the data received so far, so a blank line split between two receives is
        // still found.
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!receive_more(connection, data)) {
                return;
            }
        }
        recorded_request request = parse_head(std::string_view(data).substr(0, header_end));
        std::size_t content_length = 0;
        // Without this header the length stays 0 and the recorded body is empty.
        if (auto value = request.header("Content-Length")) {
            content_length = std::stoul(*value);
        }
        // Skips the four bytes of the blank line. The receives above may already have brought part
        // of the body: with the head ending at 60 and a length of 10, the loop runs until 74 bytes
        // are there.
        const std::size_t body_start = header_end + 4;
        while (data.size() < body_start + content_length) {
            if (!receive_more(connection, data)) {
                return;
            }
        }
        request.body = data.substr(body_start, content_length);
        scripted_response reply;
        {
            std::lock_guard lock(mutex_);
            recorded_.push_back(std::move(request));
            // With two scripted answers, successive requests get indexes 0, 1, 1 and so on. The
            // reply is copied, so it can be sent after the lock is released.
            reply = script_[std::min(next_, script_.size() - 1)];
            ++next_;
        }
        std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
        // Computed from the body, so a script need not give it; scripted headers are added after
        // these two, not in their place.
        text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        text += "Connection: close\r\n";
        for (const auto& [name, value] : reply.headers) {
            text += name + ": " + value + "\r\n";
        }
        text += "\r\n" + reply.body;
        std::size_t sent = 0;
        while (sent < text.size()) {
            // May take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that has
            // gone into an error return instead of a SIGPIPE that would end the test process.
            const auto n = ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(connection, SHUT_WR);
    }

    static bool receive_more(int connection, std::string& data)
    {
        char buffer[4096];
        const auto n = ::recv(connection, buffer, sizeof buffer, 0);
        // Zero means the client closed its side, a negative value an error or the timeout. Either
        // way answer() gives up on the connection with nothing recorded and no script entry used.
        if (n <= 0) {
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    static recorded_request parse_head(std::string_view head)
    {
        recorded_request request;
        auto line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        const auto first_space = request_line.find(' ');
        const auto second_space = request_line.find(' ', first_space + 1);
        request.method = std::string(request_line.substr(0, first_space));
        // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4.
        request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
        // The head comes without its closing blank line, so the last header has no line break
        // after it: line_end becomes npos there and ends the loop after that line.
        while (line_end != std::string_view::npos) {
            const auto start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string_view line =
                head.substr(start, line_end == std::string_view::npos ? head.size() - start : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return request;
    }

    std::vector<scripted_response> script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    // Guards recorded_ and next_, which the serving thread changes while a test may be reading;
    // mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<recorded_request> recorded_;
    std::size_t next_ = 0;
    std::thread thread_;
};

// A loopback port on which nothing listens: bound, then closed at once, so a
// connection to it is refused.
inline std::uint16_t closed_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes the kernel pick a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is not reserved after the close, so a caller that wants to bind it later must be
    // ready to find it taken.
    return ntohs(address.sin_port);
}

} // namespace test_support
