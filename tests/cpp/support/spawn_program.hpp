#pragma once

// Starting a program as a child process without forking this one: the fork
// handlers of the libraries loaded here (an allocator's takes every lock it
// has) do not run, and no copy of this process's threads and locks lives
// between the fork and the exec.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace test_support {

using environment_list = std::vector<std::pair<std::string, std::string>>;

// This process's environment with `extra` set over the inherited values.
inline std::vector<std::string> environment_with(const environment_list& extra)
{
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool overridden = false;
        for (const auto& [key, value] : extra) {
            overridden = overridden || entry.rfind(key + "=", 0) == 0;
        }
        if (!overridden) {
            entries.push_back(entry);
        }
    }
    for (const auto& [key, value] : extra) {
        entries.push_back(key + "=" + value);
    }
    return entries;
}

// Where the child's standard output and error go: this process's own, by
// default.
struct child_output {
    static child_output discarded() { return {true, -1, -1}; }
    // The write end of a pipe becomes the child's standard output; the child
    // keeps neither end of the pipe otherwise.
    static child_output into_pipe(int read_end, int write_end) { return {false, read_end, write_end}; }

    bool quiet = false;
    int pipe_read = -1;
    int pipe_write = -1;
};

// Starts `arguments` (the program's path first) with `environment` set over
// the inherited values; the child's pid, or -1 when it could not be started.
inline pid_t spawn_program(std::vector<std::string> arguments, const environment_list& environment = {},
                           const child_output output = {})
{
    auto entries = environment_with(environment);
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output.quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (output.pipe_write >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output.pipe_write, 1);
        posix_spawn_file_actions_addclose(&actions, output.pipe_read);
        posix_spawn_file_actions_addclose(&actions, output.pipe_write);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace test_support
