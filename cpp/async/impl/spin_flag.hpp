#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace async::impl {

// One-byte lock for critical sections of a handful of moves.
class spin_flag {
public:
    void lock() noexcept
    {
        for (int spins = 0; flag_.exchange(1, std::memory_order_acquire) != 0; ++spins) {
            if (spins >= 64) {
                std::this_thread::yield();
            }
        }
    }

    void unlock() noexcept { flag_.store(0, std::memory_order_release); }

private:
    std::atomic<std::uint8_t> flag_{0};
};

} // namespace async::impl
