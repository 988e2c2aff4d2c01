// The test servers count as started only once their own process listens on the
// chosen port; these cases pin what that check tells apart.

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/listening_process.hpp"

namespace {

// A TCP socket bound to 127.0.0.1 on a port the kernel chooses.
struct bound_socket {
    int fd = -1;
    int port = 0;

    bound_socket()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        where.sin_port = 0;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            return;
        }
        socklen_t size = sizeof where;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
        port = ntohs(where.sin_port);
    }
    bound_socket(const bound_socket&) = delete;
    bound_socket& operator=(const bound_socket&) = delete;
    ~bound_socket() { close(); }

    void close()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

// A child that closes every socket it inherited and sleeps until killed.
// It returns once the child has closed the socket: until then the child
// holds it, and a busy machine may run the parent's checks first.
pid_t sleeping_child_without_sockets(int inherited_fd)
{
    int closed[2];
    if (::pipe(closed) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(inherited_fd);
        ::close(closed[0]);
        const char done = 1;
        [[maybe_unused]] const auto written = ::write(closed[1], &done, 1);
        ::close(closed[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(closed[1]);
    char done = 0;
    while (pid > 0 && ::read(closed[0], &done, 1) < 0 && errno == EINTR) {
    }
    ::close(closed[0]);
    return pid;
}

void end_child(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace

TEST(listening_process, tells_the_listening_process_from_others_and_from_a_socket_not_yet_listening)
{
    bound_socket socket;
    ASSERT_GT(socket.port, 0);
    // Bound but not listening: a server that has not reached listen() yet.
    EXPECT_FALSE(test_support::listens_on(::getpid(), socket.port));

    ASSERT_EQ(::listen(socket.fd, 4), 0);
    EXPECT_TRUE(test_support::listens_on(::getpid(), socket.port));

    // Another process on the same machine is not the listener, even though
    // something answers on the port.
    const pid_t other = sleeping_child_without_sockets(socket.fd);
    ASSERT_GT(other, 0);
    EXPECT_FALSE(test_support::listens_on(other, socket.port));
    end_child(other);

    // A port nobody listens on, and a process that is gone.
    bound_socket unused;
    ASSERT_GT(unused.port, 0);
    EXPECT_FALSE(test_support::listens_on(::getpid(), unused.port));
    EXPECT_FALSE(test_support::listens_on(other, socket.port));

    socket.close();
    EXPECT_FALSE(test_support::listens_on(::getpid(), socket.port));
}
