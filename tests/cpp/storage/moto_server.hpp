/*
 * Gives storage tests a local S3-like server for the lifetime of one object. The constructor makes
 * up to three attempts; each picks a port, spawns the server and polls it over HTTP until it
 * answers and is shown to be our child. Callers check available() before building one and ready()
 * before using url(), since a failed start leaves an object that is not ready.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "s3_client/transport.hpp"
#include "storage/redis_server.hpp"
#include "support/listening_process.hpp"
#include "support/spawn_program.hpp"

namespace storage_test {

// An absolute path, so a server installed elsewhere counts as not available.
inline constexpr const char* moto_server_binary = "/root/.pyenv/shims/moto_server";

// A private moto_server (an S3 stand-in) on a free loopback port, started as
// a child process and killed when the object goes. It does not check
// signatures; requests need only look signed.
class moto_server {
public:
    static bool available() { return std::filesystem::exists(moto_server_binary); }

    moto_server()
    {
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            start();
        }
    }
    // A copy would hold the same pid, and both destructors would kill and reap it.
    moto_server(const moto_server&) = delete;
    moto_server& operator=(const moto_server&) = delete;
    ~moto_server() { stop(); }

    bool ready() const { return ready_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Creates a bucket; true when the store answered 200.
    bool make_bucket(const std::string& name) const
    {
        s3_client::http_request r;
        r.method = "PUT";
        r.url = url() + "/" + name;
        r.headers.emplace_back("Authorization", fake_authorization);
        try {
            return s3_client::perform(r, {}).status == 200;
        } catch (const std::exception&) {
            return false;
        }
    }

    static constexpr const char* fake_authorization =
        "AWS4-HMAC-SHA256 Credential=AKIDLOOPBACK/20260101/us-east-1/s3/aws4_request, SignedHeaders=host, "
        "Signature=0";

private:
    void start()
    {
        // The port is only free when picked; another process can take it before the child binds,
        // which is why the answer is checked below.
        port_ = free_loopback_port();
        const std::string port_text = std::to_string(port_);
        pid_ = test_support::spawn_program({moto_server_binary, "-H", "127.0.0.1", "-p", port_text},
                                           {{"AWS_EC2_METADATA_DISABLED", "true"}},
                                           test_support::child_output::discarded());
        if (pid_ < 0) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // The child exited during startup and is now reaped. Its pid may be reused, so it is
            // forgotten before stop() could signal it.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            try {
                s3_client::http_request r;
                r.url = url() + "/moto-api/";
                if (s3_client::perform(r, {}).status == 200) {
                    if (test_support::listens_on(pid_, port_)) {
                        ready_ = true;
                        return;
                    }
                    // Another test's server answers on the port: ours
                    // cannot bind it, and the next attempt picks another.
                    stop();
                    return;
                }
            } catch (const std::exception&) {
            }
            // Reached while connections are still refused or the answer is not 200.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        stop();
    }

    void stop()
    {
        // Guards against -1, which kill() takes as every process it may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    int port_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace storage_test
