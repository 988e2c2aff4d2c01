// The thread-local trace context: nesting, out-of-order ends and scopes that
// end on another thread.

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "otlp/context.hpp"

namespace {

// Checks that context scopes nest per thread and that each one can end early, late or on a
// different thread. The tests open scopes over fresh random contexts and compare current_context()
// after each step, with an invalid context meaning that no scope is active. The current context is
// that of the innermost scope still open on the calling thread, so ending a scope is not simply a
// matter of restoring a saved value. The last test covers the ids that make up these contexts.
otlp::span_context fresh()
{
    return {otlp::new_trace_id(), otlp::new_span_id()};
}

TEST(context_scope, nested_scopes_restore_the_outer_context_when_they_end)
{
    EXPECT_FALSE(otlp::current_context().valid());
    const auto outer = fresh();
    const auto inner = fresh();
    {
        otlp::context_scope a(outer);
        EXPECT_EQ(otlp::current_context(), outer);
        {
            otlp::context_scope b(inner);
            EXPECT_EQ(otlp::current_context(), inner);
        }
        EXPECT_EQ(otlp::current_context(), outer);
        a.end();
        EXPECT_FALSE(otlp::current_context().valid());
        // Ending a scope twice is harmless, and so is its destructor running afterwards.
        a.end();
    }
    EXPECT_FALSE(otlp::current_context().valid());
}

TEST(context_scope, an_outer_scope_ended_first_stays_current_only_until_the_inner_one_ends)
{
    const auto outer = fresh();
    const auto inner = fresh();
    otlp::context_scope a(outer);
    otlp::context_scope b(inner);
    a.end();
    EXPECT_EQ(otlp::current_context(), inner);
    // Must skip outer, which has already ended, and not bring it back as the current context.
    b.end();
    EXPECT_FALSE(otlp::current_context().valid());
}

TEST(context_scope, a_scope_ended_on_another_thread_no_longer_counts_on_its_own_thread)
{
    const auto outer = fresh();
    const auto moved = fresh();
    otlp::context_scope a(outer);
    auto b = std::make_unique<otlp::context_scope>(moved);
    EXPECT_EQ(otlp::current_context(), moved);
    std::thread other([&] {
        const auto theirs = fresh();
        otlp::context_scope own(theirs);
        // Destroys the scope that was opened on the first thread while this thread has a scope of
        // its own.
        b.reset();
        // Ending our scope there leaves that thread's context alone.
        EXPECT_EQ(otlp::current_context(), theirs);
    });
    other.join();
    EXPECT_EQ(otlp::current_context(), outer);
    a.end();
    EXPECT_FALSE(otlp::current_context().valid());
}

TEST(context_scope, each_thread_has_its_own_context)
{
    const auto mine = fresh();
    otlp::context_scope a(mine);
    // Starts out valid, so the check below passes only if the new thread really read an empty
    // context.
    otlp::span_context seen = mine;
    std::thread([&] { seen = otlp::current_context(); }).join();
    EXPECT_FALSE(seen.valid());
    EXPECT_EQ(otlp::current_context(), mine);
}

TEST(ids, are_random_never_zero_and_written_as_lower_case_hex)
{
    const auto t = otlp::new_trace_id();
    const auto s = otlp::new_span_id();
    EXPECT_TRUE(t.valid());
    EXPECT_TRUE(s.valid());
    EXPECT_NE(t, otlp::new_trace_id());
    EXPECT_EQ(t.hex().size(), 32u);
    EXPECT_EQ(s.hex().size(), 16u);
    EXPECT_EQ(t.hex().find_first_not_of("0123456789abcdef"), std::string::npos);
    otlp::span_id fixed;
    // Bytes below 0x10 keep their leading zero: 0x00 and 0x01 become "0001".
    fixed.bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x9f, 0xff};
    EXPECT_EQ(fixed.hex(), "0001abcdef109fff");
    EXPECT_FALSE(otlp::span_id{}.valid());
}

} // namespace
