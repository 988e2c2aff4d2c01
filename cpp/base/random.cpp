#include "base/random.hpp"

#include <pthread.h>

#include <atomic>

#include "base/exception.hpp"

namespace base {

namespace {

// Bumped in every forked child. A child inherits the forking thread's engine
// state, so without a fresh seed it would draw the very numbers its parent
// draws next: the same random names and ids in two processes.
std::atomic<std::uint64_t> fork_generation{0};

[[maybe_unused]] const int fork_generation_hook =
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });

std::mt19937::result_type device_seed()
{
    std::random_device device("default");
    return static_cast<std::mt19937::result_type>(device());
}

} // namespace

std::mt19937& random_engine()
{
    thread_local std::mt19937 engine(device_seed());
    thread_local std::uint64_t seeded_in = fork_generation.load(std::memory_order_relaxed);
    const auto generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != seeded_in) {
        engine.seed(device_seed());
        seeded_in = generation;
    }
    return engine;
}

std::uint64_t process_fork_generation()
{
    return fork_generation.load(std::memory_order_relaxed);
}

std::uint64_t uniform_int(std::mt19937& engine, std::uint64_t low, std::uint64_t high)
{
    return std::uniform_int_distribution<std::uint64_t>(low, high)(engine);
}

std::string random_string(std::size_t n, std::string_view alphabet)
{
    if (alphabet.empty()) {
        throw exception("Cannot draw a random string from an empty alphabet.");
    }
    auto& engine = random_engine();
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text(n, '\0');
    for (auto& c : text) {
        c = alphabet[pick(engine)];
    }
    return text;
}

} // namespace base
