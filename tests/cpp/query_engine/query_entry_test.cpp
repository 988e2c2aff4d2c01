// The dialect names the bridge answers to and the size of its query queue.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "query_engine/session/dialect.hpp"
#include "query_engine/session/query_queue.hpp"

namespace {

// Checks two rules at the entry to the query code: a dialect name must match exactly, and the
// thread count must stay within fixed bounds. parse_dialect gets three accepted names, then near
// misses in case, length and spacing that must all throw the same message. query_thread_count is
// tried first on given numbers, then the queue itself is held against it.
TEST(query_entry, only_the_exact_dialect_names_are_accepted)
{
    using query_engine::dialect;
    EXPECT_EQ(query_engine::parse_dialect("postgres"), dialect::postgres);
    EXPECT_EQ(query_engine::parse_dialect("pg"), dialect::postgres);
    EXPECT_EQ(query_engine::parse_dialect("sqx"), dialect::sqx);
    for (const char* name : {"Postgres", "PG", "postgresql", "", "SQX", " pg"}) {
        SCOPED_TRACE(name);
        try {
            query_engine::parse_dialect(name);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "dialect must be 'sqx' or 'postgres'");
        }
    }
}

TEST(query_entry, the_queue_has_the_hardware_concurrency_clamped_to_4_to_16_threads)
{
    // std::thread::hardware_concurrency may return 0 when it cannot tell, so 0 must still give 4
    // threads; 12 passes unchanged and 32 comes down to 16.
    const std::pair<unsigned, std::int32_t> cases[] = {{0, 4},   {1, 4},   {2, 4},   {4, 4},
                                                       {12, 12}, {16, 16}, {32, 16}, {64, 16}};
    for (const auto& [concurrency, threads] : cases) {
        SCOPED_TRACE(concurrency);
        EXPECT_EQ(query_engine::query_thread_count(concurrency), threads);
    }
    // The process's queue is made once, with the size for this machine.
    auto queue = query_engine::query_queue();
    EXPECT_EQ(queue.thread_count(), query_engine::query_thread_count(std::thread::hardware_concurrency()));
    EXPECT_EQ(query_engine::query_queue(), queue);
}

} // namespace
