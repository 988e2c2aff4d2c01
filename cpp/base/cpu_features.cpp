/*
 * Reads processor features with cpuid and keeps them in function-local statics, so the first call
 * probes and concurrent callers wait for its result. AVX and AVX2 are reported only if the
 * operating system also saves their registers. On other architectures both probes run no
 * instruction and report no feature.
 */
#include "base/cpu_features.hpp"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace base {

namespace {

#if defined(__x86_64__) || defined(__i386__)

struct cpuid_leaf {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

cpuid_leaf cpuid(unsigned leaf)
{
    cpuid_leaf r;
    // Leaf 7 selects its answer by the subleaf in ECX, so 0 is passed explicitly.
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

bool bit(unsigned value, int n)
{
    return ((value >> n) & 1u) != 0;
}

// The OS saves the SSE and AVX registers (XCR0 bits 1 and 2). xgetbv may only
// run when the processor reports OS-managed extended state (leaf 1 ECX bit 27).
bool os_saves_avx_state(const cpuid_leaf& leaf1)
{
    if (!bit(leaf1.ecx, 27)) {
        return false;
    }
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    // Both bits must be set: 0x7 passes, while 0x3 leaves 0x2 after the mask and fails.
    return (low & 0x6u) == 0x6u;
}

cpu_feature_flags probe()
{
    cpu_feature_flags flags;
    flags.detected = true;
    // A leaf beyond this maximum gives meaningless data, so each leaf is read only after a check
    // against it.
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf >= 1) {
        const auto leaf1 = cpuid(1);
        flags.sse2 = bit(leaf1.edx, 26);
        flags.popcnt = bit(leaf1.ecx, 23);
        if (max_leaf >= 7) {
            const auto leaf7 = cpuid(7);
            flags.avx2 = bit(leaf7.ebx, 5) && bit(leaf1.ecx, 28) && os_saves_avx_state(leaf1);
            flags.bmi1 = bit(leaf7.ebx, 3);
            flags.bmi = flags.bmi1 || bit(leaf7.ebx, 8);
        }
    }
#if defined(__x86_64__)
    flags.sse2 = true; // part of the x86-64 baseline
#endif
    return flags;
}

bool probe_avx()
{
    if (__get_cpuid_max(0, nullptr) < 1) {
        return false;
    }
    const auto leaf1 = cpuid(1);
    return bit(leaf1.ecx, 28) && os_saves_avx_state(leaf1);
}

#else

cpu_feature_flags probe()
{
    cpu_feature_flags flags;
    flags.detected = true;
    return flags;
}

bool probe_avx()
{
    return false;
}

#endif

} // namespace

const cpu_feature_flags& cpu_features()
{
    static const cpu_feature_flags flags = probe();
    return flags;
}

void detect_cpu_features()
{
    (void)cpu_features();
}

bool has_avx()
{
    static const bool avx = probe_avx();
    return avx;
}

} // namespace base
