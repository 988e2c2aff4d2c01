#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace morvlog_test {

// The value of the variable that tells a re-executed test binary which
// child role to play; empty in an ordinary run.
inline std::string child_role()
{
    const char* role = std::getenv("MORVLOG_TEST_CHILD");
    return role ? role : "";
}

struct child {
    pid_t pid = -1;
    std::string output_path;
};

// Re-executes this test binary running only `filter`, with `extra` added to
// the environment; its output goes to a file read back by `wait_child`.
inline child start_child(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& extra,
                         const std::string& output_path)
{
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    for (const auto& [k, v] : extra) {
        env_text.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter_arg = "--gtest_filter=" + filter;
    char* argv[] = {exe.data(), filter_arg.data(), nullptr};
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

// The exit status (-1 when it did not exit normally) and the output.
inline std::pair<int, std::string> wait_child(const child& c)
{
    if (c.pid < 0) {
        return {-1, "spawn failed"};
    }
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    std::ifstream in(c.output_path);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

// True when the output shows the one selected test passed rather than
// skipped.
inline bool passed_one(const std::string& output)
{
    return output.find("[  PASSED  ] 1 test.") != std::string::npos &&
           output.find("[  SKIPPED ]") == std::string::npos;
}

} // namespace morvlog_test
