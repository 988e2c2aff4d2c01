#include "vek/token_function.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace vek {

namespace {

struct slot {
    std::mutex mutex;
    // Shared so that a caller keeps the function it took alive while it
    // runs, even when another thread installs a new one meanwhile.
    std::shared_ptr<const token_function> function;
};

slot& the_slot()
{
    static slot s;
    return s;
}

} // namespace

void set_token_function(token_function function)
{
    auto made = function ? std::make_shared<const token_function>(std::move(function)) : nullptr;
    auto& s = the_slot();
    std::shared_ptr<const token_function> previous;
    {
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.function, std::move(made));
    }
    // The previous function is destroyed here, outside the lock, unless a
    // caller still runs it.
}

std::string platform_token()
{
    auto& s = the_slot();
    std::shared_ptr<const token_function> function;
    {
        std::lock_guard lock(s.mutex);
        function = s.function;
    }
    return function ? (*function)() : std::string();
}

} // namespace vek
