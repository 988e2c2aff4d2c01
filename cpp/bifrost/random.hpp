#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace bifrost {

// The seed the query language's sampling starts from: none by default, in
// which case every sampling draws a fresh one. Python threads set it while
// queries read it, so the value is reached only through the accessors, which
// take the lock.
class random {
public:
    // The process-wide instance; it lives from load to exit.
    static random& instance() noexcept;

    [[nodiscard]] std::optional<std::uint32_t> seed() const;
    void set_seed(std::optional<std::uint32_t> seed);

private:
    mutable std::mutex mutex_;
    std::optional<std::uint32_t> seed_;
};

} // namespace bifrost
