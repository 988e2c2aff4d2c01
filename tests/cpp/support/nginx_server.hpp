#pragma once

// Debian's nginx, started by a test on a free loopback port with its own
// prefix and configuration, serving a temporary directory. Locations:
//   /data/      the files under `www()/data`, with ranges;
//   /norange/   the same files, answering ranged requests with 200 and the
//               whole file;
//   /moved/     a 301 redirect to /data/;
//   /forbidden/ 403 for everything;
//   /accept/    200 "{}" for every request, whatever its method.
// The same locations are served over TLS on a second port when openssl can
// make a test CA and a certificate for 127.0.0.1 (`tls_url()` is then not
// empty; `ca_file()` names the CA's certificate).
// `available()` is false (with `reason()`) when nginx cannot start here.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/listening_process.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace test_support {

class nginx_server {
public:
    static constexpr const char* binary = "/usr/sbin/nginx";

    nginx_server()
    {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        if (!std::filesystem::exists(binary)) {
            reason_ = std::string(binary) + " is not installed";
            return;
        }
        std::filesystem::create_directories(dir_.path() / "www" / "data");
        std::filesystem::create_directories(dir_.path() / "logs");
        has_tls_ = make_certificates();
        // A port that was free a moment ago may be taken meanwhile: try a few.
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            port_ = closed_loopback_port();
            tls_port_ = closed_loopback_port();
            write_config();
            start();
        }
        if (pid_ < 0 && reason_.empty()) {
            reason_ = "nginx did not start; see " + (dir_.path() / "logs" / "error.log").string();
        }
    }
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;
    ~nginx_server() { stop(); }

    bool available() const { return pid_ > 0; }
    const std::string& reason() const { return reason_; }
    // "http://127.0.0.1:<port>", without a trailing "/".
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // "https://127.0.0.1:<port>", or empty without TLS.
    std::string tls_url() const { return has_tls_ ? "https://127.0.0.1:" + std::to_string(tls_port_) : ""; }
    std::string ca_file() const { return (dir_.path() / "tls" / "ca.pem").string(); }
    // Files written under data/ here are served below /data/ and /norange/.
    const temp_dir& www() const { return dir_; }
    std::filesystem::path data_dir() const { return dir_.path() / "www" / "data"; }
    void write(const std::string& relative, std::string_view content) const
    {
        dir_.write(std::filesystem::path("www") / "data" / relative, content);
    }

private:
    bool make_certificates() const
    {
        const auto tls = dir_.path() / "tls";
        std::filesystem::create_directories(tls);
        std::ofstream(tls / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
        const std::string d = tls.string();
        const std::string script =
            "cd '" + d +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
            "-subj /CN=morvenic-test-ca -days 2 && openssl req -newkey rsa:2048 -nodes -keyout server.key "
            "-out server.csr -subj /CN=127.0.0.1 && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
            "-CAcreateserial -out server.pem -days 2 -extfile ext.cnf";
        return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }

    void write_config() const
    {
        const auto root = dir_.path().string();
        std::ofstream out(dir_.path() / "nginx.conf");
        out << "daemon off;\n"
               "master_process off;\n"
               "worker_processes 1;\n"
               "pid "
            << root
            << "/nginx.pid;\n"
               "error_log "
            << root
            << "/logs/error.log warn;\n"
               "events { worker_connections 256; }\n"
               "http {\n"
               "  access_log off;\n"
               "  client_body_temp_path "
            << root
            << "/client_body;\n"
               "  proxy_temp_path "
            << root
            << "/proxy;\n"
               "  fastcgi_temp_path "
            << root
            << "/fastcgi;\n"
               "  uwsgi_temp_path "
            << root
            << "/uwsgi;\n"
               "  scgi_temp_path "
            << root
            << "/scgi;\n"
               "  server {\n"
               "    listen 127.0.0.1:"
            << port_
            << ";\n"
               "    root "
            << root
            << "/www;\n"
               "    location /data/ { }\n"
               "    location /norange/ { alias "
            << root
            << "/www/data/; max_ranges 0; }\n"
               "    location /moved/ { return 301 /data/; }\n"
               "    location /forbidden/ { return 403; }\n"
               "    location /accept/ { default_type application/json; return 200 \"{}\"; }\n";
        if (has_tls_) {
            out << "    listen 127.0.0.1:" << tls_port_ << " ssl;\n"
                << "    ssl_certificate " << root << "/tls/server.pem;\n"
                << "    ssl_certificate_key " << root << "/tls/server.key;\n";
        }
        out << "  }\n"
               "}\n";
    }

    void start()
    {
        const auto prefix = dir_.path().string() + "/";
        const auto config = dir_.path().string() + "/nginx.conf";
        const auto error_log = dir_.path().string() + "/logs/error.log";
        const char* argv[] = {binary, "-p", prefix.c_str(), "-c", config.c_str(), "-e", error_log.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, binary, &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            reason_ = "nginx could not be run";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                return; // exited: the port was taken or the config refused
            }
            if (accepts_connections()) {
                if (listens_on(pid, port_)) {
                    pid_ = pid;
                    return;
                }
                // Another test's server answers on the port: the next
                // attempt picks another.
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    bool accepts_connections() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    temp_dir dir_;
    std::uint16_t port_ = 0;
    std::uint16_t tls_port_ = 0;
    bool has_tls_ = false;
    pid_t pid_ = -1;
    std::string reason_;
};

} // namespace test_support
