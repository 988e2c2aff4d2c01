#pragma once

#include <cstdint>
#include <string>

namespace morvenic_api_py {

// A snapshot of the host as the system sees it.
struct system_report_result {
    std::uint64_t total_memory = 0;
    std::uint64_t free_memory = 0;
    std::int32_t cpu_cores = 0;
    std::int32_t process_id = 0;
    bool has_avx = false;
    bool has_avx512 = false;
};

// Probes the host anew on every call.
system_report_result system_report();

// "<_SystemReportResult total_memory=..., ..., has_avx512=True|False>".
std::string system_report_text(const system_report_result& report);

// The processor supports AVX-512 Foundation and the operating system saves
// the full AVX-512 state.
bool cpu_has_avx512();

} // namespace morvenic_api_py
