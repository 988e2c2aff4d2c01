#include "morvenic_core/datafile/datafile_naming.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace morvenic_core {

namespace {

constexpr std::string_view name_alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t name_characters = 25;
constexpr std::size_t subdirectory_characters = 2;

struct name_engine {
    std::mt19937 engine;
    // The process that seeded the engine; a forked child holds a copy of its
    // parent's state and must not draw the same names.
    pid_t seeded_by = 0;
};

void seed(name_engine& e)
{
    std::random_device device("default");
    std::array<std::uint32_t, std::mt19937::state_size> words;
    for (auto& word : words) {
        word = device();
    }
    std::seed_seq sequence(words.begin(), words.end());
    e.engine.seed(sequence);
    e.seeded_by = ::getpid();
}

std::mt19937& thread_engine()
{
    thread_local name_engine e;
    if (e.seeded_by != ::getpid()) {
        seed(e);
    }
    return e.engine;
}

} // namespace

std::string random_datafile_name(std::string_view extension)
{
    auto& engine = thread_engine();
    std::uniform_int_distribution<std::size_t> pick(0, name_alphabet.size() - 1);
    std::string name;
    name.reserve(name_characters + 1 + (extension.empty() ? 0 : extension.size() + 1));
    for (std::size_t i = 0; i < name_characters; ++i) {
        if (i == subdirectory_characters) {
            name.push_back('/');
        }
        name.push_back(name_alphabet[pick(engine)]);
    }
    if (!extension.empty()) {
        name = fmt::format("{}.{}", name, extension);
    }
    return name;
}

} // namespace morvenic_core
