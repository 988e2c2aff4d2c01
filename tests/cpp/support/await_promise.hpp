#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "async/promise.hpp"

namespace test_support {

// Waits for a promise from a test thread, bounded so a lost completion fails
// the test instead of hanging it.
template <typename T>
T await(async::promise<T> p, std::chrono::seconds limit = std::chrono::seconds(30))
{
    auto future = async::to_std_future(std::move(p));
    if (future.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("promise did not complete in time");
    }
    return future.get();
}

// The text of the `E` that the call throws; fails the test when it returns
// or throws something else.
template <typename E, typename F>
std::string thrown_text(F&& call)
{
    try {
        call();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
        return {};
    }
    ADD_FAILURE() << "the call succeeded";
    return {};
}

// The text of the `E` that the promise fails with; fails the test when it
// succeeds or fails with something else.
template <typename E, typename T>
std::string failure_text(async::promise<T> p)
{
    return thrown_text<E>([&] { await(std::move(p)); });
}

} // namespace test_support
