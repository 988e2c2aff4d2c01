#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace base {

// Memory use of this process, in bytes.
struct process_memory_usage {
    std::uint64_t virtual_size = 0;
    std::uint64_t resident_size = 0;
    std::uint64_t peak_virtual_size = 0;
};

// The control-group memory limit in bytes; 0 means no limit.
std::uint64_t cgroup_memory_limit();

// Total memory in bytes: the control-group limit when there is one, else the
// machine's physical memory, else "MemTotal:" of /proc/meminfo, else 1 GiB.
std::uint64_t total_memory();

// Memory still available to the process in bytes: the kernel's available
// memory (or free plus buffer memory, or half the total), capped by the
// control-group limit and by the process's soft memory resource limits.
std::uint64_t available_memory();

// The same two measures as taken at most a fifth of a second ago: for work
// that plans by them at every request, where reading the memory and
// control-group files each time costs more than the planning.
std::uint64_t recent_total_memory();
std::uint64_t recent_available_memory();

// The process's soft address-space limit in bytes; all ones when none is
// set.
std::uint64_t address_space_limit();

// Number of CPUs the process may use: those its CPU affinity allows, fewer
// when the control-group CPU quota is lower; never less than 1.
int cpu_count();
// The same count as taken at most a fifth of a second ago, for work that
// asks at every request (every SQL scan asks how many threads it may use).
int recent_cpu_count();

// "MemAvailable:" of /proc/meminfo in bytes; 0 when the report has no value.
std::uint64_t meminfo_available_memory();

// Reads the process's virtual, resident and peak virtual size; false when the
// figures could not be read.
bool read_process_memory_usage(process_memory_usage& usage);

// Memory left to the process before it meets the machine, control-group or
// resource limits; no value when the system figures cannot be read.
std::optional<std::uint64_t> memory_left_to_process();

namespace impl {

inline constexpr std::uint64_t unlimited = ~std::uint64_t{0};

// The directories the probes read; tests point them at fixtures.
struct probe_roots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path cgroup = "/sys/fs/cgroup";
};

// Value of a /proc/meminfo style line "Key: <n> kB" in bytes, read from the
// first digit of the first line starting with `key` whose number converts.
// No value when the file cannot be opened or has no such line.
std::optional<std::uint64_t> meminfo_value(const std::filesystem::path& meminfo, std::string_view key);

std::uint64_t cgroup_memory_limit(const std::filesystem::path& cgroup_root);

// `physical_memory` is pages times page size, 0 when unknown.
std::uint64_t total_memory(const probe_roots& roots, std::uint64_t physical_memory);

int cpu_count(const std::filesystem::path& cgroup_root, unsigned hardware_concurrency);

bool read_process_memory_usage(const std::filesystem::path& proc_root, std::uint64_t page_size,
                               process_memory_usage& usage);

// Soft resource limits that bound the available memory; `unlimited` when a
// limit is not set.
struct soft_memory_limits {
    std::uint64_t address_space = unlimited;
    std::uint64_t resident_set = unlimited;
    std::uint64_t data_segment = unlimited;
};

// The lowest of the available memory, the control-group limit (0: none) and
// the soft limits.
std::uint64_t cap_available_memory(std::uint64_t available, std::uint64_t cgroup_limit,
                                   const soft_memory_limits& limits);

// Memory left given the available memory, the process's use and its address
// space and resident set limits (`unlimited` when not set). A limit the
// process has already reached leaves nothing.
std::uint64_t memory_left(std::uint64_t available, const process_memory_usage& usage, std::uint64_t address_space_limit,
                          std::uint64_t resident_set_limit);

} // namespace impl

} // namespace base
