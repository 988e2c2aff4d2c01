#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "azure_blob/client.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/redis_server.hpp"
#include "support/listening_process.hpp"
#include "support/spawn_program.hpp"

namespace storage_test {

// The emulator's documented development account; public test data.
inline constexpr const char* azurite_account = "devstoreaccount1";
inline constexpr const char* azurite_key =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

inline std::filesystem::path azurite_binary()
{
    return std::filesystem::path(MORVENIC_SOURCE_DIR) / "third_party" / "azurite" / "node_modules" / ".bin" /
           "azurite-blob";
}

// A private blob emulator on a free loopback port, in memory, started as a
// child process and killed when the object goes.
class azurite_server {
public:
    static bool available() { return std::filesystem::exists(azurite_binary()); }

    // A start that is only slow (a loaded machine) is waited for rather than
    // begun again, which would throw its progress away; another start is
    // made only when the emulator exited (a port taken meanwhile).
    azurite_server()
    {
        const auto deadline = std::chrono::steady_clock::now() + start_limit;
        for (int attempt = 0; attempt < 3 && !ready_ && std::chrono::steady_clock::now() < deadline; ++attempt) {
            start(deadline);
        }
    }

    // How long the emulator may take to answer its first request.
    static constexpr std::chrono::seconds start_limit{150};
    azurite_server(const azurite_server&) = delete;
    azurite_server& operator=(const azurite_server&) = delete;
    ~azurite_server()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + azurite_account; }

    // Settings that reach this emulator with the development key.
    storage::credentials_map settings() const { return {{"account_key", azurite_key}, {"blob_endpoint", endpoint()}}; }
    // A client for the tests' own set-up requests: one try each, none of
    // them waiting on a silent emulator for longer than `limit`.
    azure_blob::client client(std::chrono::milliseconds limit = std::chrono::seconds(30)) const
    {
        azure_blob::connection c;
        c.endpoint = endpoint();
        c.account_name = azurite_account;
        c.account_key = azurite_key;
        c.retry.max_retries = 0;
        c.connect_timeout = limit;
        c.idle_timeout = limit;
        return azure_blob::client(c);
    }

private:
    void start(std::chrono::steady_clock::time_point deadline)
    {
        port_ = free_loopback_port();
        const std::string port_text = std::to_string(port_);
        const std::string binary = azurite_binary().string();
        pid_ = test_support::spawn_program({binary, "--blobHost", "127.0.0.1", "--blobPort", port_text,
                                            "--inMemoryPersistence", "--disableTelemetry", "--skipApiVersionCheck",
                                            "--loose", "--silent"});
        if (pid_ < 0) {
            return;
        }
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            try {
                // Each probe is bounded, so the deadline holds even when the
                // emulator accepts connections before it answers them.
                client(std::chrono::seconds(2)).create_container("probe");
                if (test_support::listens_on(pid_, port_)) {
                    ready_ = true;
                    return;
                }
                // Another test's emulator answers on the port: the next
                // attempt picks another.
                break;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
