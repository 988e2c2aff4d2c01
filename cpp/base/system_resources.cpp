/*
 * Works out how much memory and how many CPUs the process may use from kernel files, system calls
 * and resource limits. The functions in `impl` take directories and figures as arguments, and the
 * public ones feed them the real roots and system values. Files are parsed in place through
 * `small_file`, so the views it hands out must not outlive it. An unreadable source usually leads
 * to the next one or to a default, but `memory_left_to_process` gives up when a figure it depends
 * on is missing. The `recent_` functions put a short-lived cache, shared between threads, in front
 * of the measures.
 */
#include "base/system_resources.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace base {

namespace {

// Small kernel files are read through a fixed buffer, without allocating.
class small_file {
public:
    explicit small_file(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    small_file(const small_file&) = delete;
    small_file& operator=(const small_file&) = delete;
    ~small_file()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool is_open() const { return fd_ >= 0; }

    // Calls `on_line` with each line (without its newline) until it returns
    // true or the file ends. Lines longer than the buffer are cut.
    template <typename OnLine>
    void for_each_line(OnLine on_line)
    {
        // The first `filled` bytes of the buffer are text not yet delivered, so a line split
        // between two reads is joined before `on_line` sees it. The views passed to `on_line`
        // point into the buffer, and later shifts and reads overwrite them.
        std::size_t filled = 0;
        bool at_end = false;
        while (!at_end) {
            const ssize_t n = ::read(fd_, buffer_ + filled, sizeof(buffer_) - filled);
            if (n <= 0) {
                at_end = true;
            } else {
                filled += static_cast<std::size_t>(n);
            }
            std::size_t start = 0;
            for (;;) {
                const void* nl = std::memchr(buffer_ + start, '\n', filled - start);
                if (nl == nullptr) {
                    break;
                }
                const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_);
                if (on_line(std::string_view(buffer_ + start, end - start))) {
                    return;
                }
                start = end + 1;
            }
            // The buffer has to be emptied here, or the next read would ask for zero bytes and
            // look like the end of the file. The rest of the long line is then delivered as a line
            // of its own.
            if (start == 0 && filled == sizeof(buffer_)) {
                // A line that does not fit: hand over what we have.
                if (on_line(std::string_view(buffer_, filled))) {
                    return;
                }
                filled = 0;
                continue;
            }
            // Moves the unfinished line to the front to make room for the next read; the ranges
            // may overlap, hence `memmove`.
            std::memmove(buffer_, buffer_ + start, filled - start);
            filled -= start;
            // A last line without a newline is delivered here.
            if (at_end && filled != 0) {
                on_line(std::string_view(buffer_, filled));
            }
        }
    }

    // Stopping at the first line returns before the buffer is shifted, so the view stays valid
    // while the object lives and is not read again.
    std::string_view first_line()
    {
        std::string_view line;
        bool found = false;
        for_each_line([&](std::string_view l) {
            line = l;
            found = true;
            return true;
        });
        return found ? line : std::string_view{};
    }

    // The first whitespace-separated words of the file.
    template <std::size_t N>
    std::size_t words(std::string_view (&out)[N])
    {
        // A single read has to bring all the words, so only the first 4096 bytes of a file count.
        // For "max 100000\n" the views are "max" and "100000"; a file with fewer than N words
        // gives a lower count.
        const ssize_t n = ::read(fd_, buffer_, sizeof(buffer_));
        if (n <= 0) {
            return 0;
        }
        std::string_view text(buffer_, static_cast<std::size_t>(n));
        std::size_t count = 0;
        while (count < N) {
            const auto begin = text.find_first_not_of(" \t\r\n");
            if (begin == std::string_view::npos) {
                break;
            }
            text.remove_prefix(begin);
            const auto end = std::min(text.find_first_of(" \t\r\n"), text.size());
            out[count++] = text.substr(0, end);
            text.remove_prefix(end);
        }
        return count;
    }

private:
    int fd_;
    char buffer_[4096];
};

// Accepts a number followed by other text, so "2048 kB" gives 2048. Text that does not start with
// a number, or a value too large for T, gives no value.
template <typename T>
std::optional<T> parse_number(std::string_view text)
{
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr == text.data()) {
        return std::nullopt;
    }
    return value;
}

// Accepts a number only when it fills the whole text: "2048" converts, "2048 kB" does not.
template <typename T>
std::optional<T> parse_whole_number(std::string_view text)
{
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> read_single_signed(const std::filesystem::path& path)
{
    small_file file(path);
    if (!file.is_open()) {
        return std::nullopt;
    }
    std::string_view word[1];
    if (file.words(word) != 1) {
        return std::nullopt;
    }
    return parse_whole_number<std::int64_t>(word[0]);
}

// max(1, ceil(quota / period)), kept within int.
int cpus_from_quota(std::int64_t quota, std::int64_t period)
{
    // A quota of 150000 in a period of 100000 gives 1.5, rounded up to 2 CPUs; a quota of 50000
    // gives 0.5 and so 1. The range check comes before the cast, since casting an out-of-range
    // double to int is undefined. Callers pass only periods of at least 1.
    const double cpus = std::ceil(static_cast<double>(quota) / static_cast<double>(period));
    if (cpus >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    return std::max(1, static_cast<int>(cpus));
}

std::uint64_t soft_limit(int resource)
{
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return impl::unlimited;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t system_page_size()
{
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

std::uint64_t physical_memory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    return 0;
}

std::uint64_t system_free_memory(const struct sysinfo& info)
{
    return static_cast<std::uint64_t>(info.mem_unit) *
           (static_cast<std::uint64_t>(info.freeram) + static_cast<std::uint64_t>(info.bufferram));
}

const impl::probe_roots& default_roots()
{
    // Never destroyed: storage workers still probe the machine while the
    // process runs its exit handlers.
    static const auto* roots = new impl::probe_roots;
    return *roots;
}

} // namespace

namespace impl {

std::optional<std::uint64_t> meminfo_value(const std::filesystem::path& meminfo, std::string_view key)
{
    small_file file(meminfo);
    if (!file.is_open()) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> result;
    file.for_each_line([&](std::string_view line) {
        if (line.size() <= key.size() || !line.starts_with(key)) {
            return false;
        }
        const auto digit = line.find_first_of("0123456789");
        if (digit == std::string_view::npos) {
            return false;
        }
        const auto kib = parse_number<std::uint64_t>(line.substr(digit));
        // Checked before multiplying, so the product cannot wrap around. A line with 16384 kB
        // gives 16777216 bytes.
        if (!kib || *kib > unlimited / 1024) {
            return false;
        }
        result = *kib * 1024;
        return true;
    });
    return result;
}

// Tries the version 2 file first, and once that opens, its content decides: "max" or text that is
// no number means no limit, and the version 1 file is not consulted.
std::uint64_t cgroup_memory_limit(const std::filesystem::path& cgroup_root)
{
    {
        small_file v2(cgroup_root / "memory.max");
        if (v2.is_open()) {
            const auto line = v2.first_line();
            if (line.starts_with("max")) {
                return 0;
            }
            return parse_number<std::uint64_t>(line).value_or(0);
        }
    }
    small_file v1(cgroup_root / "memory" / "memory.limit_in_bytes");
    if (!v1.is_open()) {
        return 0;
    }
    std::string_view word[1];
    if (v1.words(word) != 1) {
        return 0;
    }
    // Values from 0x7FFFFFFFFFFFF000 (2^63 minus 4096) upwards count as no limit, as does a word
    // that is not entirely a number.
    const auto limit = parse_whole_number<std::uint64_t>(word[0]);
    // Version 1 writes a value just below 2^63 when no limit is set.
    if (!limit || *limit > 0x7FFFFFFFFFFFEFFFull) {
        return 0;
    }
    return *limit;
}

std::uint64_t total_memory(const probe_roots& roots, std::uint64_t physical)
{
    if (const auto limit = cgroup_memory_limit(roots.cgroup); limit != 0) {
        return limit;
    }
    if (physical != 0) {
        return physical;
    }
    return meminfo_value(roots.proc / "meminfo", "MemTotal:").value_or(std::uint64_t{1} << 30);
}

// Takes quota and period from the version 2 file, else from the two version 1 files, and never
// returns more than `hardware`. With 8 CPUs, "250000 100000" gives 3; with 2 CPUs it gives 2.
int cpu_count(const std::filesystem::path& cgroup_root, unsigned hardware_concurrency)
{
    // A platform that cannot tell still has the CPU this code runs on.
    const int hardware = static_cast<int>(
        std::clamp<unsigned>(hardware_concurrency, 1u, static_cast<unsigned>(std::numeric_limits<int>::max())));
    {
        small_file v2(cgroup_root / "cpu.max");
        if (v2.is_open()) {
            std::string_view words[2];
            const auto count = v2.words(words);
            // "max" means no quota. That, or a pair that is not two positive numbers, falls
            // through to the version 1 files, and without those to the hardware count.
            if (count == 2 && words[0] != "max") {
                const auto quota = parse_whole_number<std::int64_t>(words[0]);
                const auto period = parse_whole_number<std::int64_t>(words[1]);
                if (quota && period && *quota >= 1 && *period >= 1) {
                    return std::min(cpus_from_quota(*quota, *period), hardware);
                }
            }
        }
    }
    const auto quota = read_single_signed(cgroup_root / "cpu" / "cpu.cfs_quota_us");
    const auto period = read_single_signed(cgroup_root / "cpu" / "cpu.cfs_period_us");
    // The division needs a period above zero, and a quota below 1, such as -1, sets no bound.
    if (!quota || !period || *quota < 1 || *period < 1) {
        return hardware;
    }
    // A quota above the CPUs the process may run on leaves it those.
    return std::min(cpus_from_quota(*quota, *period), hardware);
}

// Takes the two current sizes from `statm`, which counts pages, and the peak from `status`, which
// counts in kB. False may be returned after the current sizes were written, so `usage` is complete
// only on success.
bool read_process_memory_usage(const std::filesystem::path& proc_root, std::uint64_t page_size,
                               process_memory_usage& usage)
{
    {
        small_file statm(proc_root / "self" / "statm");
        if (!statm.is_open()) {
            return false;
        }
        std::string_view words[2];
        if (statm.words(words) != 2) {
            return false;
        }
        const auto program_pages = parse_whole_number<std::uint64_t>(words[0]);
        const auto resident_pages = parse_whole_number<std::uint64_t>(words[1]);
        if (!program_pages || !resident_pages) {
            return false;
        }
        usage.virtual_size = page_size * *program_pages;
        usage.resident_size = page_size * *resident_pages;
    }
    small_file status(proc_root / "self" / "status");
    if (!status.is_open()) {
        return false;
    }
    status.for_each_line([&](std::string_view line) {
        if (!line.starts_with("VmPeak:")) {
            return false;
        }
        // "VmPeak:" has 7 characters, and the separator after it is skipped too. The minimum keeps
        // `substr` from throwing on a line that ends at the colon.
        auto text = line.substr(std::min<std::size_t>(8, line.size()));
        const auto digit = text.find_first_not_of(" \t");
        if (digit != std::string_view::npos) {
            if (const auto kib = parse_number<std::uint64_t>(text.substr(digit))) {
                usage.peak_virtual_size = *kib * 1024;
            }
        }
        // Ends the search even when the number did not convert; the peak then keeps its earlier
        // value and the function still returns true.
        return true;
    });
    return true;
}

// Caps the figure without subtracting what the process already uses; `memory_left` does that.
std::uint64_t cap_available_memory(std::uint64_t available, std::uint64_t cgroup_limit,
                                   const soft_memory_limits& limits)
{
    if (cgroup_limit != 0 && cgroup_limit < available) {
        available = cgroup_limit;
    }
    return std::min({available, limits.address_space, limits.resident_set, limits.data_segment});
}

std::uint64_t memory_left(std::uint64_t available, const process_memory_usage& usage, std::uint64_t address_space_limit,
                          std::uint64_t resident_set_limit)
{
    // With 8 GiB available, 3 GiB mapped and an address-space limit of 4 GiB, 1 GiB is left.
    // Comparing before subtracting keeps the unsigned difference from wrapping. A 0 from the first
    // limit survives the second, since a minimum cannot raise it.
    std::uint64_t left = available;
    if (address_space_limit != unlimited) {
        left = usage.virtual_size < address_space_limit ? std::min(left, address_space_limit - usage.virtual_size) : 0;
    }
    if (resident_set_limit != unlimited) {
        left = usage.resident_size < resident_set_limit ? std::min(left, resident_set_limit - usage.resident_size) : 0;
    }
    return left;
}

} // namespace impl

std::uint64_t cgroup_memory_limit()
{
    return impl::cgroup_memory_limit(default_roots().cgroup);
}

std::uint64_t total_memory()
{
    return impl::total_memory(default_roots(), physical_memory());
}

std::uint64_t meminfo_available_memory()
{
    return impl::meminfo_value(default_roots().proc / "meminfo", "MemAvailable:").value_or(0);
}

std::uint64_t available_memory()
{
    std::uint64_t available = meminfo_available_memory();
    if (available == 0) {
        struct sysinfo info {};
        if (::sysinfo(&info) == 0) {
            available = system_free_memory(info);
        }
    }
    // Last resort when neither the kernel's report nor `sysinfo` gave a figure.
    if (available == 0) {
        available = total_memory() / 2;
    }
    impl::soft_memory_limits limits;
    limits.address_space = soft_limit(RLIMIT_AS);
    limits.resident_set = soft_limit(RLIMIT_RSS);
    limits.data_segment = soft_limit(RLIMIT_DATA);
    return impl::cap_available_memory(available, cgroup_memory_limit(), limits);
}

std::uint64_t address_space_limit()
{
    return soft_limit(RLIMIT_AS);
}

namespace {

// A measure kept for a fifth of a second. The value and its time are two
// atomics: a reader may pair a fresh value with an older time, which only
// measures again sooner.
class recent_measure {
public:
    template <typename Measure>
    std::uint64_t get(Measure&& measure)
    {
        using clock = std::chrono::steady_clock;
        const auto now = clock::now().time_since_epoch().count();
        const auto at = taken_at_.load(std::memory_order_acquire);
        // A stored time of 0 means nothing has been measured yet, so `value_` holds no result.
        // Threads that find the measure stale together each take it anew, and none waits for a
        // lock.
        if (at != 0 && now - at < std::chrono::duration_cast<clock::duration>(max_age).count()) {
            return value_.load(std::memory_order_relaxed);
        }
        const std::uint64_t value = measure();
        value_.store(value, std::memory_order_relaxed);
        // Stored after the value and with release order, so a thread that acquires this time sees
        // this value or a later one.
        taken_at_.store(now, std::memory_order_release);
        return value;
    }

private:
    static constexpr std::chrono::milliseconds max_age{200};
    std::atomic<std::uint64_t> value_{0};
    std::atomic<std::chrono::steady_clock::rep> taken_at_{0};
};

} // namespace

std::uint64_t recent_total_memory()
{
    static recent_measure measure;
    return measure.get([] { return total_memory(); });
}

std::uint64_t recent_available_memory()
{
    static recent_measure measure;
    return measure.get([] { return available_memory(); });
}

namespace {

// The CPUs the process's affinity lets it run on; the hardware's count when
// the affinity cannot be read.
unsigned affinity_cpu_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's CPU mask does not fit in `cpu_set_t`; the hardware count
    // then stands in.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    return std::thread::hardware_concurrency();
}

} // namespace

int cpu_count()
{
    return impl::cpu_count(default_roots().cgroup, affinity_cpu_count());
}

int recent_cpu_count()
{
    static recent_measure measure;
    return static_cast<int>(measure.get([] { return static_cast<std::uint64_t>(cpu_count()); }));
}

bool read_process_memory_usage(process_memory_usage& usage)
{
    return impl::read_process_memory_usage(default_roots().proc, system_page_size(), usage);
}

// Unlike `available_memory`, subtracts current use from the address-space and resident limits, and
// returns no value rather than an estimate when `sysinfo`, the usage files or the address-space
// limit cannot be read.
std::optional<std::uint64_t> memory_left_to_process()
{
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) {
        return std::nullopt;
    }
    std::uint64_t available = meminfo_available_memory();
    if (available == 0) {
        available = system_free_memory(info);
    }
    if (const auto limit = cgroup_memory_limit(); limit != 0) {
        available = std::min(available, limit);
    }
    process_memory_usage usage;
    if (!read_process_memory_usage(usage)) {
        return std::nullopt;
    }
    rlimit address_space{};
    if (::getrlimit(RLIMIT_AS, &address_space) != 0) {
        return std::nullopt;
    }
    // Takes the lower of the soft and hard limits. RLIM_INFINITY is the largest `rlim_t` on Linux,
    // so a finite limit wins over an unset one.
    const auto lower = [](const rlimit& l) {
        const auto value = std::min(l.rlim_cur, l.rlim_max);
        return value == RLIM_INFINITY ? impl::unlimited : static_cast<std::uint64_t>(value);
    };
    std::uint64_t resident_limit = impl::unlimited;
    // An unreadable resident limit counts as not set instead of ending the measure.
    if (rlimit resident{}; ::getrlimit(RLIMIT_RSS, &resident) == 0) {
        resident_limit = lower(resident);
    }
    return impl::memory_left(available, usage, lower(address_space), resident_limit);
}

} // namespace base
