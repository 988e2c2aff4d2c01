#pragma once

// Forking while other threads keep taking a process-wide lock: each child,
// which inherits whatever state that lock was in, must still take it and
// finish its work.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace test_support {

struct fork_outcome {
    int children = 0;
    // Children that failed their check, ended with a signal (the alarm that
    // ends a hung one, for one) or reported nothing.
    int failed = 0;
    // Calls the parent's threads made while the children ran.
    std::uint64_t parent_calls = 0;
};

// Runs `use` in a loop on `threads` threads and forks `rounds` children
// meanwhile, once the threads are at work; each child runs `in_child` with
// `child_seconds` to do it and reports its result through a pipe (a thread
// checker may change a child's exit status). The parent's threads must keep
// going after the forks too: the outcome counts their calls made from the
// first fork on. Forking stops at the third failed child, so a lock that is
// not fork-safe fails the test in seconds rather than one alarm per round.
//
// g++ 12's AddressSanitizer runtime takes no lock of its own allocator
// around fork: a child forked while a parent's thread refills an allocator
// cache inherits that cache's lock held and hangs at its first allocation
// of that size. Under it the parent's threads therefore wait between two
// calls while each fork happens (and the queues they used settle for a
// moment), so the children still start from the state those threads left,
// while only the other builds fork in the middle of a call.
inline fork_outcome fork_beside(const std::function<void()>& use, const std::function<bool()>& in_child,
                                int rounds = 60, int threads = 3, unsigned child_seconds = 5)
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool fork_between_calls = true;
#else
    constexpr bool fork_between_calls = false;
#endif
    std::atomic<bool> stop{false};
    std::atomic<bool> hold{false};
    std::atomic<int> held{0};
    std::atomic<std::uint64_t> calls{0};
    std::vector<std::thread> users;
    for (int i = 0; i < threads; ++i) {
        users.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (hold.load()) {
                    held.fetch_add(1);
                    while (hold.load()) {
                        std::this_thread::yield();
                    }
                    held.fetch_sub(1);
                    continue;
                }
                use();
                calls.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    const auto hold_users = [&] {
        hold = true;
        while (held.load() < threads) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    while (calls.load() < 100) {
        std::this_thread::yield();
    }
    const auto calls_before = calls.load();
    fork_outcome out;
    for (int round = 0; round < rounds && out.failed < 3; ++round) {
        int report[2];
        if (::pipe(report) != 0) {
            ++out.failed;
            continue;
        }
        if constexpr (fork_between_calls) {
            hold_users();
        }
        const pid_t pid = ::fork();
        hold = false;
        if (pid == 0) {
            ::alarm(child_seconds);
            ::close(report[0]);
            const char result = in_child() ? 'y' : 'n';
            (void)!::write(report[1], &result, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        ++out.children;
        char result = 0;
        const bool reported = pid > 0 && ::read(report[0], &result, 1) == 1;
        ::close(report[0]);
        if (pid > 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (!reported || result != 'y') {
            ++out.failed;
        }
    }
    const auto calls_at_end = calls.load();
    while (calls.load() < calls_at_end + 100) {
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : users) {
        t.join();
    }
    out.parent_calls = calls.load() - calls_before;
    return out;
}

} // namespace test_support
