#include "morvenic_core/datafile/datafile_naming.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <span>

#include <fmt/format.h>

namespace morvenic_core {

namespace {

constexpr std::string_view name_alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t name_characters = 25;
constexpr std::size_t subdirectory_characters = 2;

// How many characters one 32-bit draw holds, and the bound below which a
// draw is taken: 36^6, the largest power of 36 below 2^32.
constexpr std::size_t digits_per_draw = 6;
constexpr std::uint32_t digit_draw_limit = 2'176'782'336u;
static_assert(name_alphabet.size() == 36);
static_assert(std::mt19937::max() == 0xFFFF'FFFFu && std::mt19937::min() == 0);

// Counts the forks this process came from: a forked child holds a copy of
// its parent's engines and must not draw the same names. Bumped in the
// child, where only the forking thread lives, so a name costs no system
// call to learn which process draws it.
std::atomic<std::uint64_t> fork_generation{0};

void note_fork_in_child() noexcept
{
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// The generation of this process; its id when the fork handler could not
// be registered.
std::uint64_t current_fork_generation() noexcept
{
    static const bool registered = ::pthread_atfork(nullptr, nullptr, &note_fork_in_child) == 0;
    if (!registered) {
        return static_cast<std::uint64_t>(::getpid());
    }
    return fork_generation.load(std::memory_order_relaxed);
}

struct name_engine {
    std::mt19937 engine;
    bool seeded = false;
    // The fork generation the engine was seeded in.
    std::uint64_t seeded_in = 0;
};

// The whole state's worth of seed words in one system call: drawn one by one
// from the random device they cost a hardware instruction each, which a
// virtual machine may trap (about 12 ms for the state, paid by the first
// commit on every thread).
void fill_seed_words(std::span<std::uint32_t> words)
{
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    std::size_t left = words.size_bytes();
    while (left > 0) {
        const auto got = ::getrandom(bytes, left, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes += got;
        left -= static_cast<std::size_t>(got);
    }
    if (left == 0) {
        return;
    }
    std::random_device device("default");
    for (auto& word : words) {
        word = device();
    }
}

void seed(name_engine& e)
{
    std::array<std::uint32_t, std::mt19937::state_size> words;
    fill_seed_words(words);
    std::seed_seq sequence(words.begin(), words.end());
    e.engine.seed(sequence);
    e.seeded = true;
}

std::mt19937& thread_engine()
{
    thread_local name_engine e;
    const auto generation = current_fork_generation();
    if (!e.seeded || e.seeded_in != generation) {
        seed(e);
        e.seeded_in = generation;
    }
    return e.engine;
}

} // namespace

std::string random_datafile_name(std::string_view extension)
{
    auto& engine = thread_engine();
    std::string name;
    name.reserve(name_characters + 1 + (extension.empty() ? 0 : extension.size() + 1));
    // One draw of the engine below the largest power of the alphabet's size
    // that fits its words gives that many independent, uniform characters
    // (its base-36 digits); the draws above it are thrown away, so that no
    // character is likelier than another.
    std::uint32_t digits = 0;
    std::size_t left = 0;
    for (std::size_t i = 0; i < name_characters; ++i) {
        if (i == subdirectory_characters) {
            name.push_back('/');
        }
        if (left == 0) {
            do {
                digits = static_cast<std::uint32_t>(engine());
            } while (digits >= digit_draw_limit);
            left = digits_per_draw;
        }
        name.push_back(name_alphabet[digits % name_alphabet.size()]);
        digits /= static_cast<std::uint32_t>(name_alphabet.size());
        --left;
    }
    if (!extension.empty()) {
        name = fmt::format("{}.{}", name, extension);
    }
    return name;
}

} // namespace morvenic_core
