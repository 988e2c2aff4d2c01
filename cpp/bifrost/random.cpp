#include "bifrost/random.hpp"

namespace bifrost {

random& random::instance() noexcept
{
    // Never destroyed: queries still running at exit may read it.
    static auto* const process_wide = new random();
    return *process_wide;
}

std::optional<std::uint32_t> random::seed() const
{
    std::lock_guard lock(mutex_);
    return seed_;
}

void random::set_seed(std::optional<std::uint32_t> seed)
{
    std::lock_guard lock(mutex_);
    seed_ = seed;
}

} // namespace bifrost
