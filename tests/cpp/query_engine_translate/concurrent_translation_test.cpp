#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "golden_cases.hpp"
#include "query_engine/translate/pg_translate.hpp"

namespace {

using query_engine_test::golden_families;

// The bridge's query workers translate at the same time and share the
// process-wide compiled patterns, first use included: every thread must get
// the golden texts (and the run must be clean under ThreadSanitizer).
TEST(concurrent_translation, threads_sharing_the_patterns_get_the_golden_texts)
{
    constexpr int thread_count = 8;
    constexpr int rounds = 40;
    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            // Start together so that the first translations race on the
            // patterns' one-time construction.
            ready.fetch_add(1);
            while (ready.load() < thread_count) {
                std::this_thread::yield();
            }
            for (int round = 0; round < rounds; ++round) {
                const auto& families = golden_families();
                for (std::size_t f = 0; f < families.size(); ++f) {
                    // Each thread walks the families in its own order.
                    const auto& family = families[(f + static_cast<std::size_t>(t)) % families.size()];
                    for (const auto& c : family.cases) {
                        if (query_engine::translate_pg_query(c.input) != c.expected) {
                            mismatches.fetch_add(1);
                        }
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
