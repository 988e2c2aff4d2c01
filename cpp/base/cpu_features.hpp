#pragma once

namespace base {

// Processor features that select faster kernels, probed once per process.
struct cpu_feature_flags {
    bool detected = false;
    bool sse2 = false;
    bool avx2 = false;
    bool popcnt = false;
    bool bmi1 = false;
    // BMI1 or BMI2: bit scans may use the count-trailing-zeros instruction.
    bool bmi = false;
};

// Probes the processor on the first call; later calls return the same flags.
// Safe to call from any thread.
const cpu_feature_flags& cpu_features();

// Makes sure the flags are filled; a repeated call is harmless.
void detect_cpu_features();

// The processor has AVX and the operating system saves the SSE and AVX state.
bool has_avx();
inline bool cpu_has_avx()
{
    return has_avx();
}

} // namespace base
