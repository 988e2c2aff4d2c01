#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace base {

// The calling thread's engine: a 32-bit Mersenne Twister created on the
// thread's first use and seeded from the system random device, and seeded
// afresh on its first use in a forked child, so that parent and child never
// draw the same numbers.
std::mt19937& random_engine();

// How many forks lie between the process's start and this process (0 in
// the process that loaded the library; each forked child counts one more).
std::uint64_t process_fork_generation();

// A uniformly distributed integer in [low, high] (low <= high), unbiased.
std::uint64_t uniform_int(std::mt19937& engine, std::uint64_t low, std::uint64_t high);

// n characters, each drawn uniformly and independently from `alphabet`
// (which must not be empty) with the calling thread's engine.
std::string random_string(std::size_t n, std::string_view alphabet);

} // namespace base
