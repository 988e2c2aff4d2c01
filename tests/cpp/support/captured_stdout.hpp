#pragma once

// Standard output pointed at a pseudo-terminal or a pipe for a while, and
// what arrives at the other end, for tests of console output.

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace test_support {

// Points standard output at `fd` for the life of the object.
class stdout_redirect {
public:
    explicit stdout_redirect(int fd) : saved_(::dup(STDOUT_FILENO))
    {
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~stdout_redirect()
    {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    stdout_redirect(const stdout_redirect&) = delete;
    stdout_redirect& operator=(const stdout_redirect&) = delete;

private:
    int saved_;
};

// A pseudo-terminal of the given size: programs write to `slave`, the test
// reads what the terminal shows from `master`.
class pseudo_terminal {
public:
    explicit pseudo_terminal(std::uint16_t columns, std::uint16_t rows = 40)
    {
        winsize size{};
        size.ws_col = columns;
        size.ws_row = rows;
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
            throw std::runtime_error("openpty failed");
        }
    }
    ~pseudo_terminal()
    {
        ::close(slave_);
        ::close(master_);
    }
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;

    int master() const noexcept { return master_; }
    int slave() const noexcept { return slave_; }

private:
    int master_ = -1;
    int slave_ = -1;
};

// Collects what arrives on `fd` on a thread of its own, so that a writer to
// the other end never waits for room; `finish` returns it once the other
// end has been quiet for a moment.
class output_collector {
public:
    explicit output_collector(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~output_collector() { finish(); }
    output_collector(const output_collector&) = delete;
    output_collector& operator=(const output_collector&) = delete;

    std::string finish()
    {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        return text_;
    }

private:
    void run()
    {
        char buffer[4096];
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            const int ready = ::poll(&p, 1, 100);
            if (ready > 0 && (p.revents & POLLIN)) {
                const auto n = ::read(fd_, buffer, sizeof buffer);
                if (n <= 0) {
                    return;
                }
                text_.append(buffer, static_cast<std::size_t>(n));
            } else if (ready == 0 && stop_.load()) {
                return;
            } else if (ready < 0 || (p.revents & (POLLHUP | POLLERR))) {
                return;
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::string text_;
    std::thread thread_;
};

// Everything that `write` puts on standard output while it runs, with
// standard output on a terminal `columns` wide (0: on a pipe).
template <typename F>
std::string stdout_of(std::uint16_t columns, F&& write)
{
    if (columns > 0) {
        pseudo_terminal terminal(columns);
        output_collector shown(terminal.master());
        {
            stdout_redirect to_terminal(terminal.slave());
            write();
        }
        return shown.finish();
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::string out;
    {
        output_collector piped(fds[0]);
        {
            stdout_redirect to_pipe(fds[1]);
            write();
        }
        ::close(fds[1]);
        out = piped.finish();
    }
    ::close(fds[0]);
    return out;
}

} // namespace test_support
