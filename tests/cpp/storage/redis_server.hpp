/*
 * Runs a private redis-server for a test and gives the test its own connection to look into it. A
 * redis_server takes a port from free_loopback_port, spawns the program, and polls with
 * short-lived redis_client connections until its own child answers there. Callers check
 * available() and ready() before they rely on port() or url(). Where a test needs an address that
 * refuses connections, refusing_loopback_port holds one. The sockets, the hiredis context and the
 * child process each belong to one object, whose destructor releases them.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include "support/listening_process.hpp"
#include "support/spawn_program.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace storage_test {

inline constexpr const char* redis_server_binary = "/usr/bin/redis-server";

// A port on 127.0.0.1 that nothing listens on right now.
inline int free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then tells which one it took.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    // The socket is closed by now, so the number is no reservation. It is -1 if bind or
    // getsockname failed.
    return port;
}

// A port on 127.0.0.1 bound for the object's life and never listened on:
// connections to it are refused, and no server started meanwhile can take
// it, as one can a port that was merely free a moment ago.
class refusing_loopback_port {
public:
    refusing_loopback_port() : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        // There is deliberately no listen() call: a bound socket that does not listen keeps the
        // port taken while TCP connections to it are refused.
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    // A copy would close the same descriptor twice.
    refusing_loopback_port(const refusing_loopback_port&) = delete;
    refusing_loopback_port& operator=(const refusing_loopback_port&) = delete;
    ~refusing_loopback_port()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int port() const noexcept { return port_; }

private:
    int fd_;
    // Stays -1 when the socket could not be created or bound.
    int port_ = -1;
};

struct reply_deleter {
    void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using reply_ptr = std::unique_ptr<redisReply, reply_deleter>;

// A direct connection for looking at what the cache stored.
class redis_client {
public:
    // hiredis reports a failed connection through a context with err set, and returns null only
    // when it cannot allocate one, so ok() tests both.
    explicit redis_client(int port) : context_(redisConnect("127.0.0.1", port)) {}
    redis_client(const redis_client&) = delete;
    redis_client& operator=(const redis_client&) = delete;
    ~redis_client()
    {
        if (context_ != nullptr) {
            redisFree(context_);
        }
    }
    bool ok() const { return context_ != nullptr && context_->err == 0; }

    std::optional<std::string> get(const std::string& key)
    {
        // %b takes a pointer and a length, so keys with zero bytes or spaces arrive unchanged.
        reply_ptr r(static_cast<redisReply*>(redisCommand(context_, "GET %b", key.data(), key.size())));
        // A missing key, an error reply and a lost connection all come back as nullopt.
        if (!r || r->type != REDIS_REPLY_STRING) {
            return std::nullopt;
        }
        return std::string(r->str, r->len);
    }
    // Remaining seconds; -2 without the key, -1 without a time-to-live.
    long long ttl(const std::string& key)
    {
        reply_ptr r(static_cast<redisReply*>(redisCommand(context_, "TTL %b", key.data(), key.size())));
        // -3 means that no integer reply came, and stays apart from the -1 and -2 that Redis
        // itself sends.
        return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -3;
    }
    void set(const std::string& key, const std::string& value)
    {
        reply_ptr r(static_cast<redisReply*>(
            redisCommand(context_, "SET %b %b", key.data(), key.size(), value.data(), value.size())));
    }
    // The text is a hiredis format string: spaces separate the arguments and a '%' would start a
    // placeholder.
    void command(const char* text) { reply_ptr r(static_cast<redisReply*>(redisCommand(context_, text))); }
    // The count includes this client's own connection.
    long long connected_clients()
    {
        reply_ptr r(static_cast<redisReply*>(redisCommand(context_, "INFO clients")));
        if (!r || r->type != REDIS_REPLY_STRING) {
            return -1;
        }
        const std::string text(r->str, r->len);
        const auto at = text.find("connected_clients:");
        // 18 is the length of "connected_clients:"; stoll stops at the line end after the digits.
        return at == std::string::npos ? -1 : std::stoll(text.substr(at + 18));
    }
    void flush() { reply_ptr r(static_cast<redisReply*>(redisCommand(context_, "FLUSHALL"))); }

private:
    redisContext* context_;
};

// A private redis-server on a free loopback port, started as a child process
// and killed when the object goes.
class redis_server {
public:
    static bool available() { return std::filesystem::exists(redis_server_binary); }

    // Another process may take the chosen port first: then the server exits
    // and the next attempt picks another port.
    redis_server()
    {
        // A failed start() has already reaped its child and left pid_ at -1, so an attempt leaves
        // no process behind for the next one.
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
            start();
        }
    }
    redis_server(const redis_server&) = delete;
    redis_server& operator=(const redis_server&) = delete;
    ~redis_server()
    {
        // The check matters because kill() with -1 would signal every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

private:
    void start()
    {
        port_ = free_loopback_port();
        const std::string port_text = std::to_string(port_);
        // Without daemonizing, the spawned pid stays that of the server itself, which the kill,
        // the wait and the port check depend on. The empty save rule and disabled append-only file
        // keep it from writing data to disk.
        pid_ = test_support::spawn_program({redis_server_binary, "--port", port_text, "--bind", "127.0.0.1", "--save",
                                            "", "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning"});
        if (pid_ < 0) {
            return;
        }
        // The limit holds for one attempt, so five attempts may take up to about 50 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG the call returns the pid only once the child has exited. It is reaped
            // at that point, so pid_ must be cleared before the destructor could signal a reused
            // number.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            if (redis_client(port_).ok()) {
                // An answer only proves that some server is on the port; this asks whether it is
                // the child.
                if (test_support::listens_on(pid_, port_)) {
                    ready_ = true;
                    return;
                }
                // Another test's server answers on the port: the next
                // attempt picks another.
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    int port_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace storage_test
