// How soon the worker pool's tasks start, figures that depend on how the
// machine schedules its threads and so are no test's business:
//
// - a task pushed while one worker of two is inside a long task and the
//   other sleeps, idle for ~0.7 s: the time from the push to the task's
//   start, beside a baseline of a thread woken through a condition variable,
//   in alternating rounds;
// - a packed pool given tasks one at a time, each pushed a millisecond after
//   the one before ended: how many ran on its first worker;
// - short tasks pushed among long ones while a worker is free of them: the
//   longest a short task waited to start, beside a long task's length.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double us(clock_type::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// A one-shot signal a thread waits for.
class latch_signal {
public:
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Push to start of a task on a pool whose other worker is busy.
double pool_round(clock_type::duration idle)
{
    async::bg_queue q(2);
    latch_signal release, busy, first, ran;
    q.submit([&] {
        busy.open();
        release.wait();
    });
    busy.wait();
    q.submit([&] { first.open(); });
    first.wait();
    std::this_thread::sleep_for(idle);
    clock_type::time_point started;
    const auto pushed = clock_type::now();
    q.submit([&] {
        started = clock_type::now();
        ran.open();
    });
    ran.wait();
    release.open();
    return us(started - pushed);
}

// Notify to wake of a thread that waited as long on a condition variable.
double baseline_round(clock_type::duration idle)
{
    latch_signal go, ran;
    clock_type::time_point started;
    std::thread waiter([&] {
        go.wait();
        started = clock_type::now();
        ran.open();
    });
    std::this_thread::sleep_for(idle);
    const auto pushed = clock_type::now();
    go.open();
    ran.wait();
    waiter.join();
    return us(started - pushed);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void push_to_start_row()
{
    constexpr int rounds = 15;
    const auto idle = std::chrono::milliseconds(700);
    std::vector<double> pool, baseline;
    for (int r = 0; r < rounds; ++r) {
        pool.push_back(pool_round(idle));
        baseline.push_back(baseline_round(idle));
    }
    std::printf("%-58s %12s %12s\n", "push to start, other worker busy, free one idle 0.7 s", "median us", "max us");
    std::printf("%-58s %12.1f %12.1f\n", "  pool", median(pool), *std::max_element(pool.begin(), pool.end()));
    std::printf("%-58s %12.1f %12.1f\n", "  baseline: condition variable wake", median(baseline),
                *std::max_element(baseline.begin(), baseline.end()));
}

void packed_row()
{
    constexpr int tasks = 40;
    async::bg_queue q(4, false, async::bg_queue::placement::packed);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::map<std::string, int> runs_on;
    for (int i = 0; i < tasks; ++i) {
        latch_signal ran;
        std::string on;
        q.submit([&] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            on = name;
            ran.open();
        });
        ran.wait();
        ++runs_on[on];
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("%-58s %12s %12s\n", "packed pool, 40 tasks one at a time, 1 ms apart", "on B_0", "elsewhere");
    std::printf("%-58s %12d %12d\n", "", runs_on["B_0"], tasks - runs_on["B_0"]);
}

void short_among_long_row()
{
    constexpr int threads = 6;
    constexpr int rounds = 40;
    constexpr auto long_task = std::chrono::milliseconds(400);
    async::bg_queue q(4);
    std::atomic<int> long_running{0};
    std::atomic<std::int64_t> longest_ns{0};
    std::atomic<int> pending{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < threads; ++t) {
        pushers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                int running = long_running.load();
                if ((r + t) % 4 == 0 && running < 3 && long_running.compare_exchange_strong(running, running + 1)) {
                    pending.fetch_add(1);
                    q.submit([&] {
                        std::this_thread::sleep_for(long_task);
                        long_running.fetch_sub(1);
                        pending.fetch_sub(1);
                    });
                }
                latch_signal done;
                std::atomic<int> left{3};
                for (int i = 0; i < 3; ++i) {
                    q.submit([&, pushed = clock_type::now()] {
                        const std::int64_t waited =
                            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - pushed).count();
                        std::int64_t seen = longest_ns.load();
                        while (waited > seen && !longest_ns.compare_exchange_weak(seen, waited)) {
                        }
                        if (left.fetch_sub(1) == 1) {
                            done.open();
                        }
                    });
                }
                done.wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(r % 5 == 4 ? 150 : r % 3));
            }
        });
    }
    for (auto& p : pushers) {
        p.join();
    }
    while (pending.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("%-58s %12s %12s\n", "short tasks among long ones, a worker free of them", "longest ms", "long ms");
    std::printf("%-58s %12.1f %12.1f\n", "", us(std::chrono::nanoseconds(longest_ns.load())) / 1e3,
                us(long_task) / 1e3);
}

} // namespace

int main()
{
    push_to_start_row();
    packed_row();
    short_among_long_row();
    return 0;
}
