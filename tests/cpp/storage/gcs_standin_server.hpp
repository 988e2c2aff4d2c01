#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "http/perform.hpp"
#include "icm/json_wrapper/json.hpp"
#include "storage/dispatch/credentials.hpp"
#include "support/spawn_program.hpp"

namespace storage_test {

inline std::filesystem::path gcs_standin_script()
{
    return std::filesystem::path(MORVENIC_SOURCE_DIR) / "tests" / "python" / "gcs_standin.py";
}

// The tests' own stand-in of the storage JSON API (tests/python/gcs_standin.py)
// on a free loopback port, started as a child process and killed when the
// object goes.
class gcs_standin_server {
public:
    gcs_standin_server()
    {
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        const std::string script = gcs_standin_script().string();
        pid_ = test_support::spawn_program({"/usr/bin/python3", script}, {},
                                           test_support::child_output::into_pipe(out[0], out[1]));
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            return;
        }
        FILE* f = ::fdopen(out[0], "r");
        char line[64] = {};
        if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr && std::sscanf(line, "PORT %d", &port_) == 1) {
            ready_ = true;
        }
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    gcs_standin_server(const gcs_standin_server&) = delete;
    gcs_standin_server& operator=(const gcs_standin_server&) = delete;
    ~gcs_standin_server()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    bool ready() const { return ready_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "http://" + endpoint(); }

    // Settings that reach the stand-in anonymously; failures are not tried
    // again inside the client unless `retry_seconds` says so.
    storage::credentials_map settings(const std::string& retry_seconds = "0") const
    {
        return {{"endpoint_override", endpoint()},
                {"scheme", "http"},
                {"anon", "true"},
                {"retry_limit_seconds", retry_seconds}};
    }

    // A control request ("fault", "log", "reset", "expire_tokens", "config").
    icm::json control(const std::string& what, const icm::json& args = icm::json::object()) const
    {
        http::request r;
        r.method = http::method::post;
        r.url = url() + "/_standin/" + what;
        r.body = args.dump();
        const auto answer = http::perform(r);
        return icm::json::parse(answer.body.empty() ? "{}" : answer.body);
    }

    // Answers the next `count` requests whose method is `method` and whose
    // target contains `path` with `status`.
    void fail(const std::string& method, const std::string& path, int status, int count = 1) const
    {
        control("fault",
                icm::json::object({{"method", method}, {"path_contains", path}, {"status", status}, {"count", count}}));
    }
    // Lets the next matching request take effect and drops its answer.
    void lose_reply(const std::string& method, const std::string& path) const
    {
        control("fault",
                icm::json::object({{"method", method}, {"path_contains", path}, {"mode", "drop"}, {"count", 1}}));
    }
    // Requests of `method` whose target contains `path`, since the last reset.
    int count(const std::string& method, const std::string& path) const
    {
        const auto log = control("log");
        int n = 0;
        for (std::size_t i = 0; i < log["log"].size(); ++i) {
            const auto e = log["log"].at(i);
            if (e["method"].get_string() == method &&
                std::string(e["path"].get_string()).find(path) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

private:
    pid_t pid_ = -1;
    int port_ = -1;
    bool ready_ = false;
};

} // namespace storage_test
