#pragma once

// Re-executing this test binary as a child process that runs one test, for
// tests that must see stored data from a process that wrote none of it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/spawn_program.hpp"

namespace test_support {

struct child {
    pid_t pid = -1;
    std::string output_path;
};

// Runs only `filter` (disabled tests included, so a child-only test can be
// named DISABLED_ and stay out of ordinary runs), with `extra` set in the
// environment over the inherited values; standard output and error go to
// `output_path`.
inline child start_child(const std::string& filter, const environment_list& extra, const std::string& output_path)
{
    auto env_text = environment_with(extra);
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    std::string exe = "/proc/self/exe";
    std::string filter_arg = "--gtest_filter=" + filter;
    std::string disabled_arg = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter_arg.data(), disabled_arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    child c;
    c.output_path = output_path;
    if (posix_spawn(&c.pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        c.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

// The exit status and the output. A child still running after `limit` is
// killed; then, as when it did not exit normally or could not be waited
// for, the status is -1.
inline std::pair<int, std::string> wait_child(const child& c, std::chrono::seconds limit = std::chrono::seconds(300))
{
    if (c.pid < 0) {
        return {-1, "spawn failed"};
    }
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (done == 0 && std::chrono::steady_clock::now() < deadline) {
        done = ::waitpid(c.pid, &status, WNOHANG);
        if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const bool exited = done == c.pid;
    std::string note;
    if (done == 0) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
        note = "\n(child killed after " + std::to_string(limit.count()) + " s)";
    } else if (!exited) {
        note = "\n(the child could not be waited for)";
    }
    std::ifstream in(c.output_path);
    std::stringstream text;
    text << in.rdbuf();
    const int code = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {code, text.str() + note};
}

// True when the output shows the one selected test passed rather than
// skipped.
inline bool passed_one(const std::string& output)
{
    return output.find("[  PASSED  ] 1 test.") != std::string::npos && output.find("[  SKIPPED ]") == std::string::npos;
}

} // namespace test_support
