/*
 * Checks that guard_view_promise keeps a guard object alive while a view promise is pending and
 * ends it once the view arrives, fails or is cancelled. The tests settle the promise through its
 * handle and watch a shared counter that the guard's destructor raises; with a null guard they
 * expect the very same promise back.
 */
#include <atomic>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sqx/executor/guard_view_promise.hpp"
#include "support/await_promise.hpp"

namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;

// Records its own end, as a logging span does.
struct ending_guard {
    explicit ending_guard(std::shared_ptr<std::atomic<int>> ended) : ended_(std::move(ended)) {}
    ~ending_guard() { ++*ended_; }
    // Shared with the test, so the count can still be read after the guard is gone.
    std::shared_ptr<std::atomic<int>> ended_;
};

TEST(guard_view_promise, the_guard_lives_until_the_view_arrives_or_fails)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing view" : "arriving view");
        auto ended = std::make_shared<std::atomic<int>>(0);
        auto [handle, view] = async::make_promise_handle<view_ptr>();
        auto guarded = sqx::impl::guard_view_promise(std::move(view), std::make_unique<ending_guard>(ended));
        // Nothing has settled yet, so a guard released on return from the call would already show
        // 1 here.
        EXPECT_EQ(ended->load(), 0);
        if (fails) {
            handle.set_exception(std::make_exception_ptr(std::runtime_error("query failed")));
            EXPECT_EQ(test_support::failure_text<std::runtime_error>(std::move(guarded)), "query failed");
        } else {
            handle.set_value(view_ptr());
            EXPECT_EQ(test_support::await(std::move(guarded)), nullptr);
        }
        // Exactly 1 rules out both a guard that leaks and one that ends twice.
        EXPECT_EQ(ended->load(), 1);
    }
}

TEST(guard_view_promise, cancelling_the_guarded_promise_cancels_the_run_and_ends_the_guard)
{
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto [handle, view] = async::make_promise_handle<view_ptr>();
    auto guarded = sqx::impl::guard_view_promise(std::move(view), std::make_unique<ending_guard>(ended));
    EXPECT_TRUE(guarded.cancel());
    EXPECT_TRUE(handle.is_cancelled());
    EXPECT_EQ(ended->load(), 1);
}

TEST(guard_view_promise, without_a_guard_the_view_passes_unchanged)
{
    auto [handle, view] = async::make_promise_handle<view_ptr>();
    // Taken before the move, because view no longer owns its holder afterwards; equal holders mean
    // that no wrapping promise was added.
    auto* holder = view.holder();
    auto passed = sqx::impl::guard_view_promise(std::move(view), std::unique_ptr<ending_guard>());
    EXPECT_EQ(passed.holder(), holder);
    handle.set_value(view_ptr());
    EXPECT_EQ(test_support::await(std::move(passed)), nullptr);
}

} // namespace
