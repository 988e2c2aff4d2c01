/*
 * Checks how CPU counts and memory figures are worked out from cgroup and /proc files, mostly
 * against small trees written to temporary directories. The impl functions take the root
 * directory, the hardware count or the page size as arguments, so a table row can fix the input
 * and the expected result. The arithmetic that combines limits is tested with plain numbers and no
 * files. The last two tests call the public functions on the running machine, where just plausible
 * bounds and agreement between calls can be asserted.
 */
#include "base/system_resources.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using base::impl::unlimited;
using test_support::temp_dir;

struct fixture_file {
    const char* path;
    const char* content;
};

struct cpu_case {
    const char* name;
    std::vector<fixture_file> files;
    // Passed in instead of measured; 0 stands for unknown.
    unsigned hardware;
    int expected;
};

// The quota over the period is rounded up, then held between 1 and the hardware count:
// 150000/100000 is 1.5 and gives 2, 50000/100000 gives 1, and 800000/100000 on 3 CPUs gives 3. A
// cpu.max of max, or one without numbers, does not end the search: v1 is tried next. A v1 quota of
// -1, a zero period or a missing period leaves the hardware count.
TEST(system_resources_test, cpu_count_follows_the_quota)
{
    const cpu_case cases[] = {
        {"v2 max without v1", {{"cpu.max", "max 100000\n"}}, 12, 12},
        {"v2 one and a half", {{"cpu.max", "150000 100000\n"}}, 12, 2},
        {"v2 half", {{"cpu.max", "50000 100000\n"}}, 12, 1},
        {"v2 exact", {{"cpu.max", "400000 100000"}}, 12, 4},
        {"v2 above the CPUs allowed", {{"cpu.max", "800000 100000\n"}}, 3, 3},
        {"v1 above the CPUs allowed",
         {{"cpu/cpu.cfs_quota_us", "500000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         2,
         2},
        {"v2 max falls through to v1",
         {{"cpu.max", "max 100000\n"}, {"cpu/cpu.cfs_quota_us", "250000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         12,
         3},
        {"v1 no quota", {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 6, 6},
        {"v1 zero period", {{"cpu/cpu.cfs_quota_us", "100000\n"}, {"cpu/cpu.cfs_period_us", "0\n"}}, 6, 6},
        {"v1 quota only", {{"cpu/cpu.cfs_quota_us", "200000\n"}}, 6, 6},
        {"v1 small quota", {{"cpu/cpu.cfs_quota_us", "1000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 6, 1},
        {"v2 unreadable words fall through", {{"cpu.max", "abc def\n"}}, 5, 5},
        {"nothing", {}, 8, 8},
        {"unknown hardware still gives one", {}, 0, 1},
        {"unknown hardware and v1 no quota",
         {{"cpu/cpu.cfs_quota_us", "-1"}, {"cpu/cpu.cfs_period_us", "100000"}},
         0,
         1},
    };
    for (const auto& c : cases) {
        // A fresh root per case, because a missing file is part of what a case describes: a
        // cpu.max left by an earlier row could decide a later one.
        temp_dir root;
        for (const auto& f : c.files) {
            root.write(f.path, f.content);
        }
        EXPECT_EQ(base::impl::cpu_count(root.path(), c.hardware), c.expected) << c.name;
    }
}

struct limit_case {
    const char* name;
    std::vector<fixture_file> files;
    // In bytes; 0 means that no limit applies or none could be read.
    std::uint64_t expected;
};

// Unlike the CPU quota, a v2 max settles the answer: the result is 0 although v1 beside it says
// 1000. In v1 the value 9223372036854771712, which is 2^63 - 4096, counts as no limit, while one
// less is still returned as a limit.
TEST(system_resources_test, cgroup_memory_limit_reads_v2_then_v1)
{
    const limit_case cases[] = {
        {"v2 max hides v1", {{"memory.max", "max\n"}, {"memory/memory.limit_in_bytes", "1000\n"}}, 0},
        {"v2 number", {{"memory.max", "1073741824\n"}}, 1073741824},
        {"v2 not a number", {{"memory.max", "lots\n"}}, 0},
        {"v1 no limit marker", {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}}, 0},
        {"v1 largest real limit", {{"memory/memory.limit_in_bytes", "9223372036854771711\n"}}, 9223372036854771711ull},
        {"v1 number", {{"memory/memory.limit_in_bytes", "536870912\n"}}, 536870912},
        {"v1 garbage", {{"memory/memory.limit_in_bytes", "x\n"}}, 0},
        {"nothing", {}, 0},
    };
    for (const auto& c : cases) {
        temp_dir root;
        for (const auto& f : c.files) {
            root.write(f.path, f.content);
        }
        EXPECT_EQ(base::impl::cgroup_memory_limit(root.path()), c.expected) << c.name;
    }
}

constexpr const char* meminfo_text = "MemTotal:       16318412 kB\n"
                                     "MemFree:         1201420 kB\n"
                                     "MemAvailable:    9876543 kB\n"
                                     "Buffers:          431024 kB\n";

TEST(system_resources_test, meminfo_values_in_bytes)
{
    temp_dir root;
    const auto path = root.write("meminfo", meminfo_text);
    // The file counts in kB and the result in bytes. The ull suffix matters: 16318412 * 1024 does
    // not fit a 32-bit int.
    EXPECT_EQ(base::impl::meminfo_value(path, "MemTotal:"), 16318412ull * 1024);
    EXPECT_EQ(base::impl::meminfo_value(path, "MemAvailable:"), 9876543ull * 1024);
    // A missing key and a missing file both give nullopt, which keeps them apart from a value of
    // 0.
    EXPECT_EQ(base::impl::meminfo_value(path, "SwapTotal:"), std::nullopt);
    EXPECT_EQ(base::impl::meminfo_value(root.path() / "missing", "MemTotal:"), std::nullopt);
}

// The first line has the right key but no number, so the search goes on to the second and returns
// 42 * 1024 = 43008.
TEST(system_resources_test, meminfo_skips_lines_whose_number_does_not_convert)
{
    temp_dir root;
    const auto path = root.write("meminfo", "MemAvailable: none\nMemAvailable:  42 kB\n");
    EXPECT_EQ(base::impl::meminfo_value(path, "MemAvailable:"), 42ull * 1024);
}

TEST(system_resources_test, meminfo_line_found_past_the_read_buffer)
{
    // Many lines before the one asked for, so it straddles a read boundary
    // wherever the boundaries fall.
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += "Filler" + std::to_string(i) + ":   " + std::to_string(i) + " kB\n";
    }
    // Each pass adds one more x in front, which moves the wanted line one byte further into the
    // file.
    for (int shift = 0; shift < 40; ++shift) {
        temp_dir root;
        const auto path = root.write("meminfo", std::string(shift, 'x') + "\n" + text + "MemAvailable:  777 kB\n");
        ASSERT_EQ(base::impl::meminfo_value(path, "MemAvailable:"), 777ull * 1024) << shift;
    }
    temp_dir root;
    const auto path = root.write("meminfo", text + "MemAvailable:  5 kB"); // no final newline
    EXPECT_EQ(base::impl::meminfo_value(path, "MemAvailable:"), 5ull * 1024);
}

TEST(system_resources_test, total_memory_fallbacks)
{
    temp_dir cgroup;
    temp_dir proc;
    // The roots are fixed once while files appear under them step by step, so the order of writes
    // and expectations matters.
    const base::impl::probe_roots roots{proc.path(), cgroup.path()};
    // With neither file present and a second argument of 0, the result falls back to 1 GiB.
    EXPECT_EQ(base::impl::total_memory(roots, 0), std::uint64_t{1} << 30);
    proc.write("meminfo", meminfo_text);
    EXPECT_EQ(base::impl::total_memory(roots, 0), 16318412ull * 1024);
    // A non-zero second argument is used in place of the meminfo figure, here 8 GiB against about
    // 15.6 GiB. The 2 GiB cgroup limit written next lowers it again.
    EXPECT_EQ(base::impl::total_memory(roots, 8ull << 30), 8ull << 30);
    cgroup.write("memory.max", "2147483648\n");
    EXPECT_EQ(base::impl::total_memory(roots, 8ull << 30), 2147483648ull);
}

TEST(system_resources_test, process_memory_usage_from_statm_and_status)
{
    temp_dir proc;
    base::process_memory_usage usage;
    EXPECT_FALSE(base::impl::read_process_memory_usage(proc.path(), 4096, usage));

    // The first two numbers are pages: 100 and 50 pages of 4096 bytes give 409600 and 204800.
    // Success needs the status file as well.
    proc.write("self/statm", "100 50 10 1 0 30 0\n");
    EXPECT_FALSE(base::impl::read_process_memory_usage(proc.path(), 4096, usage));
    EXPECT_EQ(usage.virtual_size, 100u * 4096); // filled although status is missing
    EXPECT_EQ(usage.resident_size, 50u * 4096);

    proc.write("self/status", "Name:\ttest\nVmPeak:\t  123456 kB\nVmSize:\t  100 kB\n");
    usage = {};
    EXPECT_TRUE(base::impl::read_process_memory_usage(proc.path(), 4096, usage));
    EXPECT_EQ(usage.peak_virtual_size, 123456ull * 1024);

    proc.write("self/status", "Name:\ttest\n");
    // Without this reset the peak from the previous call could linger and blur what a status
    // without VmPeak gives: success with a peak of 0.
    usage = {};
    EXPECT_TRUE(base::impl::read_process_memory_usage(proc.path(), 4096, usage));
    EXPECT_EQ(usage.peak_virtual_size, 0u);

    proc.write("self/statm", "100\n");
    EXPECT_FALSE(base::impl::read_process_memory_usage(proc.path(), 4096, usage));
}

// The result is the minimum of the available figure, the cgroup limit and the three soft limits. A
// cgroup of 0 means no limit and must not win that minimum: 1000 with a cgroup of 600 and soft
// limits of 500 and 400 gives 400.
TEST(system_resources_test, available_memory_takes_the_lowest_bound)
{
    struct cap_case {
        std::uint64_t available, cgroup;
        base::impl::soft_memory_limits limits;
        std::uint64_t expected;
    };
    const cap_case cases[] = {
        {1000, 0, {}, 1000},
        {1000, 600, {}, 600},
        {1000, 2000, {}, 1000},
        {1000, 0, {unlimited, 300, unlimited}, 300},
        {1000, 600, {500, unlimited, 400}, 400},
        {1000, 0, {900, unlimited, unlimited}, 900},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::impl::cap_available_memory(c.available, c.cgroup, c.limits), c.expected);
    }
}

// Virtual size is taken from the address-space limit and resident size from the resident-set
// limit, and the lowest of these and the available figure counts: 400 - 100 = 300 and 250 - 50 =
// 200 give 200. The figures are unsigned, so use beyond a limit, 300 against 250, must give 0 and
// not a wrapped, huge number.
TEST(system_resources_test, memory_left_subtracts_use_from_limits)
{
    struct left_case {
        std::uint64_t available;
        base::process_memory_usage usage;
        std::uint64_t address_space, resident_set, expected;
    };
    const left_case cases[] = {
        {1000, {100, 50, 0}, unlimited, unlimited, 1000},
        {1000, {100, 50, 0}, 600, unlimited, 500},
        {1000, {100, 50, 0}, unlimited, 250, 200},
        {1000, {100, 50, 0}, 400, 250, 200},
        {1000, {100, 50, 0}, 5000, unlimited, 1000},
        {1000, {600, 50, 0}, 600, unlimited, 0}, // reached: nothing left
        {1000, {100, 300, 0}, unlimited, 250, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::impl::memory_left(c.available, c.usage, c.address_space, c.resident_set), c.expected);
    }
}

TEST(system_resources_test, live_probes_report_plausible_figures)
{
    EXPECT_GE(base::cpu_count(), 1);
    const auto total = base::total_memory();
    EXPECT_GT(total, 0u);
    const auto available = base::available_memory();
    EXPECT_GT(available, 0u);
    base::process_memory_usage usage;
    ASSERT_TRUE(base::read_process_memory_usage(usage));
    EXPECT_GT(usage.resident_size, 0u);
    EXPECT_GE(usage.virtual_size, usage.resident_size);
    EXPECT_GE(usage.peak_virtual_size, usage.resident_size);
    const auto left = base::memory_left_to_process();
    // Has to hold before the optional is dereferenced below.
    ASSERT_TRUE(left.has_value());
    EXPECT_GT(*left, 0u);
}

// The kept count is the live one, for every thread that asks at once (the
// first askers measure, the rest read what was kept).
TEST(system_resources_test, recent_cpu_count_is_the_live_count_for_every_asker)
{
    const int live = base::cpu_count();
    // Sized before the threads start, so no element moves; each thread writes its own element and
    // needs no lock.
    std::vector<int> seen(8, 0);
    std::vector<std::thread> askers;
    for (std::size_t k = 0; k < seen.size(); ++k) {
        askers.emplace_back([&seen, k] {
            for (int i = 0; i < 200; ++i) {
                const int count = base::recent_cpu_count();
                if (i == 0 || count != seen[k]) {
                    // The first answer is stored, and a later one that differs turns the element
                    // into -1. That mark stays, since any real count differs from -1 and stores it
                    // again.
                    seen[k] = i == 0 ? count : -1;
                }
            }
        });
    }
    for (auto& asker : askers) {
        asker.join();
    }
    for (const int count : seen) {
        EXPECT_EQ(count, live);
    }
}

} // namespace
