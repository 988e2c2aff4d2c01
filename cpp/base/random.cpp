#include "base/random.hpp"

#include "base/exception.hpp"

namespace base {

std::mt19937& random_engine()
{
    thread_local std::mt19937 engine = [] {
        std::random_device device("default");
        return std::mt19937(static_cast<std::mt19937::result_type>(device()));
    }();
    return engine;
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
