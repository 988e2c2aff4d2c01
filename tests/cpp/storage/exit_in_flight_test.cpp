// A process that exits while its S3 requests are still on the network must
// end cleanly: it may abandon the requests, but it must neither crash nor
// hang in its exit handlers. Each case runs a child copy of this binary that
// starts a burst of puts and calls exit at once, many times over, since the
// fault shows only when exit meets a worker at the wrong moment.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "async/main_queue.hpp"
#include "storage/cloud/s3_writer.hpp"
#include "storage/moto_server.hpp"
#include "storage/test_support.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr int puts_per_child = 400;
constexpr int children_per_case = 12;

// A loopback socket that takes connections into its backlog and never
// answers: requests sent there stay in flight until the process ends.
class silent_server {
public:
    silent_server()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd_, 4096) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    silent_server(const silent_server&) = delete;
    silent_server& operator=(const silent_server&) = delete;
    ~silent_server()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    [[nodiscard]] int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

// The child's body: the puts go out on the storage workers, and the process
// exits while they run. Never run in an ordinary test run.
TEST(exit_in_flight, DISABLED_child_exits_with_puts_running)
{
    const char* endpoint = std::getenv("EXIT_TEST_ENDPOINT");
    const char* bucket = std::getenv("EXIT_TEST_BUCKET");
    ASSERT_NE(endpoint, nullptr);
    ASSERT_NE(bucket, nullptr);
    if (!async::current_main_queue()) {
        async::set_current_main_queue(async::main_queue());
    }
    storage::credentials_map settings;
    settings["endpoint_url"] = endpoint;
    settings["aws_access_key_id"] = "AKIDLOOPBACK";
    settings["aws_secret_access_key"] = "loopback-secret-value";
    settings["region_name"] = "us-east-1";
    auto writer = storage::make_s3_writer(
        std::string(bucket) + "/root", settings,
        [](const storage::credentials_map& m, const std::string&) { return async::make_fulfilled_promise(m); });
    std::vector<async::promise<storage::resource_meta>> running;
    running.reserve(puts_per_child);
    for (int i = 0; i < puts_per_child; ++i) {
        running.push_back(writer->put("k" + std::to_string(i), storage_test::bytes("some bytes of a put")));
    }
    // Long enough for the workers to be inside their transfers.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(std::getenv("EXIT_TEST_DELAY_MS"))));
    std::exit(0);
}

struct exit_case {
    const char* name;
    bool silent;
    const char* delay_ms;
};

TEST(exit_in_flight, process_exiting_with_puts_in_flight_ends_cleanly)
{
    const std::vector<exit_case> cases{
        {"a server that never answers, exit at once", true, "0"},
        {"a server that never answers, exit mid-transfer", true, "50"},
        {"a server that answers, exit mid-burst", false, "20"},
    };
    test_support::temp_dir dir;
    silent_server silent;
    ASSERT_GT(silent.port(), 0);
    std::unique_ptr<storage_test::moto_server> moto;
    if (storage_test::moto_server::available()) {
        moto = std::make_unique<storage_test::moto_server>();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string endpoint = "http://127.0.0.1:" + std::to_string(silent.port());
        std::string bucket = "exit-bucket";
        if (!c.silent) {
            if (!moto || !moto->ready()) {
                ADD_FAILURE() << "moto_server could not start on loopback";
                continue;
            }
            endpoint = moto->url();
            bucket = "exit-" + std::to_string(::getpid());
            (void)moto->make_bucket(bucket);
        }
        for (int round = 0; round < children_per_case; ++round) {
            SCOPED_TRACE(round);
            const auto output = (dir.path() / ("child-" + std::to_string(round) + ".txt")).string();
            const auto started = std::chrono::steady_clock::now();
            const auto child = test_support::start_child(
                "exit_in_flight.DISABLED_child_exits_with_puts_running",
                {{"EXIT_TEST_ENDPOINT", endpoint}, {"EXIT_TEST_BUCKET", bucket}, {"EXIT_TEST_DELAY_MS", c.delay_ms}},
                output);
            const auto [code, text] = test_support::wait_child(child, std::chrono::seconds(30));
            EXPECT_EQ(code, 0) << text;
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << text;
        }
    }
}

} // namespace
