#include "base/crypto_gate.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/exception.hpp"

namespace {

// The gate is process-wide, so one test walks it from open to closed.
TEST(crypto_gate, closing_waits_for_the_uses_inside_and_refuses_later_ones)
{
    {
        const base::crypto_use before;
    }
    EXPECT_FALSE(base::crypto_gate_closed());

    std::atomic<bool> inside{false};
    std::atomic<bool> left{false};
    std::thread user([&] {
        const base::crypto_use use;
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        left = true;
    });
    while (!inside) {
        std::this_thread::yield();
    }
    const auto start = std::chrono::steady_clock::now();
    base::close_crypto_gate();
    // The use that was inside has left before the closing returns.
    EXPECT_TRUE(left.load());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    user.join();
    EXPECT_TRUE(base::crypto_gate_closed());

    try {
        const base::crypto_use after;
        FAIL() << "a use after the gate closed was let in";
    } catch (const base::exception& e) {
        EXPECT_STREQ(e.what(), "The process is exiting: cryptographic functions are no longer available.");
    }
}

} // namespace
