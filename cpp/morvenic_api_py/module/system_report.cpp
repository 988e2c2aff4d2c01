/*
 * Probes memory, processor and process facts into a plain struct and renders that struct as text.
 * The values are read one after another, so they do not form one atomic picture. AVX-512 detection
 * runs in stages, each making the next one valid to perform.
 */
#include "morvenic_api_py/module/system_report.hpp"

#include <cpuid.h>
#include <unistd.h>

#include "base/cpu_features.hpp"
#include "base/system_resources.hpp"

namespace morvenic_api_py {

namespace {

// The instruction faults unless the operating system has enabled it, so callers must first see the
// OSXSAVE bit set.
std::uint64_t read_xcr0()
{
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

const char* python_bool(bool value)
{
    return value ? "True" : "False";
}

} // namespace

bool cpu_has_avx512()
{
    if (!base::cpu_has_avx()) {
        return false;
    }
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    // Leaf 7 may be queried only if the processor reports it.
    if (max_leaf <= 6) {
        return false;
    }
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if ((ebx & (1u << 16)) == 0) {
        return false;
    }
    // This overwrites `ebx`, so the AVX-512 Foundation bit has to be tested before it.
    __cpuid(1, eax, ebx, ecx, edx);
    constexpr unsigned osxsave_and_avx = (1u << 27) | (1u << 28);
    if ((ecx & osxsave_and_avx) != osxsave_and_avx) {
        return false;
    }
    // Bits 1, 2, 5, 6 and 7: SSE, AVX and the three AVX-512 state parts. A value of 0x07 leaves
    // 0x06 after masking, so the answer is false.
    constexpr std::uint64_t avx512_state = 0xE6;
    return (read_xcr0() & avx512_state) == avx512_state;
}

system_report_result system_report()
{
    system_report_result report;
    report.total_memory = base::total_memory();
    report.free_memory = base::available_memory();
    report.cpu_cores = base::cpu_count();
    report.process_id = static_cast<std::int32_t>(::getpid());
    report.has_avx = base::cpu_has_avx();
    report.has_avx512 = cpu_has_avx512();
    return report;
}

std::string system_report_text(const system_report_result& report)
{
    std::string text = "<_SystemReportResult total_memory=";
    text += std::to_string(report.total_memory);
    text += ", free_memory=";
    text += std::to_string(report.free_memory);
    text += ", cpu_cores=";
    text += std::to_string(report.cpu_cores);
    text += ", process_id=";
    text += std::to_string(report.process_id);
    text += ", has_avx=";
    text += python_bool(report.has_avx);
    text += ", has_avx512=";
    text += python_bool(report.has_avx512);
    text += ">";
    return text;
}

} // namespace morvenic_api_py
