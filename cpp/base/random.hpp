#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace base {

// The calling thread's engine: a 32-bit Mersenne Twister created on the
// thread's first use and seeded once from the system random device.
std::mt19937& random_engine();

// A uniformly distributed integer in [low, high] (low <= high), unbiased.
std::uint64_t uniform_int(std::mt19937& engine, std::uint64_t low, std::uint64_t high);

// n characters, each drawn uniformly and independently from `alphabet`
// (which must not be empty) with the calling thread's engine.
std::string random_string(std::size_t n, std::string_view alphabet);

} // namespace base
